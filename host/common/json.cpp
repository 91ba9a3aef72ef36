#include "common/json.h"

#include <memory>
#include <sstream>

#include <json/writer.h>

#include "common/utf8.h"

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

}  // namespace

std::string CompactJson(const Json::Value& value) {
    // Building a writer costs more than writing a small answer; one per
    // thread, since a writer is not safe to share.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = NewWriter("");
    std::string text = Write(*writer, value);
    // Every byte outside the ASCII range comes from a string's content, so
    // mending the text mends the strings and leaves the structure alone.
    if (IsValidUtf8(text)) return text;
    return ToValidUtf8(text);
}

std::string IndentedJson(const Json::Value& value) {
    const std::unique_ptr<Json::StreamWriter> writer = NewWriter("  ");
    return Write(*writer, value);
}

}  // namespace orva
