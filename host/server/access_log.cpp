#include "server/access_log.h"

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
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return UtcText(seconds, "%Y-%m-%dT%H:%M:%S") + fraction;
}

std::string QuotedForLog(const std::string& text) { return CompactJson(Json::Value(text)); }

std::string AccessLine(const std::string& client, const std::string& user, const std::string& what,
                       int code, long long ms) {
    return "access " + AccessTime() + " client=" + client + " user=" + QuotedForLog(user) + " " +
           what +
           " code=" + std::to_string(code) + " ms=" + std::to_string(ms);
}

}  // namespace orva
