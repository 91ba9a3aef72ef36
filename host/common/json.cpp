#include "common/json.h"

#include <map>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "common/utf8.h"
#include "common/wipe.h"

namespace orva {

namespace {

std::unique_ptr<Json::StreamWriter> NewWriter(const char* indentation) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indentation;
    // Bytes of strings go out as they are; jsoncpp's escaping would misread
    // ill-formed input (it takes the next byte for a continuation,
    // whatever it is) instead of replacing it.
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

std::string Write(Json::StreamWriter& writer, const Json::Value& value) {
    std::ostringstream text;
    writer.write(value, &text);
    return text.str();
}

// jsoncpp's messages read "* Line 3, Column 5\n  Missing ',' ...\n"; one
// line reads better in a terminal and a log.
std::string OneLine(const std::string& message) {
    std::string line;
    std::stringstream lines(message);
    std::string part;
    while (std::getline(lines, part)) {
        const size_t start = part.find_first_not_of(" *");
        if (start == std::string::npos) continue;
        if (!line.empty()) line += ": ";
        line += part.substr(start);
    }
    return line;
}

// `value` with every string and key made valid UTF-8 (ToValidUtf8). Two
// keys that mend alike become one, the later holding: the host's own
// objects have ASCII keys, so only text from outside can meet this.
Json::Value Mended(const Json::Value& value) {
    if (value.isString()) return Json::Value(ToValidUtf8(value.asString()));
    if (value.isArray()) {
        Json::Value mended(Json::arrayValue);
        for (const Json::Value& item : value) mended.append(Mended(item));
        return mended;
    }
    if (value.isObject()) {
        Json::Value mended(Json::objectValue);
        for (auto member = value.begin(); member != value.end(); ++member) {
            mended[ToValidUtf8(member.name())] = Mended(*member);
        }
        return mended;
    }
    return value;
}

}  // namespace

bool ParseJson(std::string_view text, Json::Value& root, std::string& error, int maxDepth) {
    // Building a reader costs more than parsing a small frame: each thread
    // keeps one per depth in use (there are two).
    thread_local std::map<int, std::unique_ptr<Json::CharReader>> readers;
    std::unique_ptr<Json::CharReader>& reader = readers[maxDepth];
    if (!reader) {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        builder["strictRoot"] = false;
        builder["stackLimit"] = maxDepth;
        reader.reset(builder.newCharReader());
    }
    Json::Value parsed;
    std::string message;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &message)) {
            error = OneLine(message);
            Wipe(message);
            WipeStrings(parsed);
            return false;
        }
    } catch (const Json::Exception&) {
        // Past the depth limit, jsoncpp throws instead of reporting.
        error = "nested deeper than " + std::to_string(maxDepth) + " levels";
        WipeStrings(parsed);
        return false;
    }
    root = std::move(parsed);
    return true;
}

void WipeStrings(Json::Value& value) {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        // The value's own storage, which jsoncpp hands out as const only.
        if (value.getString(&begin, &end)) {
            WipeBytes(const_cast<char*>(begin), static_cast<size_t>(end - begin));
        }
        return;
    }
    if (value.isObject() || value.isArray()) {
        for (Json::Value& item : value) WipeStrings(item);
    }
}

std::string CompactJson(const Json::Value& value) {
    // Building a writer costs more than writing a small answer; one per
    // thread, since a writer is not safe to share.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = NewWriter("");
    std::string text = Write(*writer, value);
    if (IsValidUtf8(text)) return text;
    // Mending the text would mend the strings, but an object's keys are
    // written sorted by their bytes as they were, so mended keys could
    // come out of order and read back as another text: the copy mended
    // value by value is written instead, its keys sorted again.
    return Write(*writer, Mended(value));
}

std::string IndentedJson(const Json::Value& value) {
    const std::unique_ptr<Json::StreamWriter> writer = NewWriter("  ");
    return Write(*writer, value);
}

}  // namespace orva
