// The host's own messages, for a person reading a terminal or a journal:
// one line each on stderr, "orva: " first, whichever process writes it.
// Modules log through syslog(3); every process that runs them opens it as
// "orva" too, with a copy on stderr, so that both kinds read alike.
#pragma once

#include <string>

namespace orva {

// "orva: <line>\n", for a writer that gathers lines and writes them at once.
std::string LogText(const std::string& line);

// Writes LogText(line) to stderr.
void LogLine(const std::string& line);

// Opens syslog for the modules' lines with `facility` (LOG_USER for a
// command, LOG_DAEMON for the daemon).
void OpenModuleLog(int facility);

}  // namespace orva
