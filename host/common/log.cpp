#include "common/log.h"

#include <syslog.h>

#include <cstdio>

namespace orva {

std::string LogText(const std::string& line) { return "orva: " + line + "\n"; }

void LogLine(const std::string& line) {
    const std::string text = LogText(line);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void OpenModuleLog(int facility) { openlog("orva", LOG_PID | LOG_PERROR, facility); }

}  // namespace orva
