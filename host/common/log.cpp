#include "common/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "common/fd_io.h"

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

// One write(2) per line, not stdio: stderr's lock would make the front's
// event-loop threads wait for each other's access lines.
void LogLine(const std::string& line) { WriteAll(STDERR_FILENO, LogText(line)); }

namespace {

thread_local std::string held;

}  // namespace

void HoldLine(const std::string& line) { held += LogText(line); }

void WriteHeldLines() {
    if (held.empty()) return;
    WriteAll(STDERR_FILENO, held);
    held.clear();
}

void OpenModuleLog(int facility) {
    openlog("orva", LOG_PID | (facility == LOG_DAEMON ? 0 : LOG_PERROR), facility);
}

}  // namespace orva
