#include "common/log.h"

#include <syslog.h>

#include <cstdio>

namespace orva {

std::string LogText(const std::string& line) {
    std::string text = "orva: ";
    text.reserve(line.size() + 8);
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "\n";
}

void LogLine(const std::string& line) {
    const std::string text = LogText(line);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void OpenModuleLog(int facility) {
    openlog("orva", LOG_PID | (facility == LOG_DAEMON ? 0 : LOG_PERROR), facility);
}

}  // namespace orva
