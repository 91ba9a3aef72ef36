#include "server/access_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include "common/json.h"
#include "common/text.h"

namespace orva {

std::string AccessTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    // The time to the second changes once a second, not once a line: each
    // thread (a front's loop writes thousands of lines a second) keeps the
    // last it wrote.
    thread_local std::time_t lastSeconds = -1;
    thread_local std::string lastText;
    if (seconds != lastSeconds) {
        lastText = UtcText(seconds, "%Y-%m-%dT%H:%M:%S");
        lastSeconds = seconds;
    }
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return lastText + fraction;
}

std::string QuotedForLog(const std::string& text) {
    // What a line quotes is most often printable ASCII without a quote or a
    // backslash (a user, a method, a path), which JSON writes as it is:
    // quoted here at once, without the writer, which costs more than the
    // rest of the line. Anything else is the writer's.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) return '"' + text + '"';
    return CompactJson(Json::Value(text));
}

std::string AccessLine(const std::string& client, const std::string& user, const std::string& what,
                       int code, long long ms) {
    return "access " + AccessTime() + " client=" + client + " user=" + QuotedForLog(user) + " " +
           what + " code=" + std::to_string(code) + " ms=" + std::to_string(ms);
}

}  // namespace orva
