#include "server/access_log.h"

#include "common/text.h"
#include <chrono>
#include <cstdio>
#include <ctime>

namespace orva {

std::string AccessTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch()).count() % 1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return UtcText(seconds, "%Y-%m-%dT%H:%M:%S") + fraction;
}

}  // namespace orva
