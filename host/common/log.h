// The host's own messages, for a person reading a terminal or a journal:
// one line each on stderr, "orva: " first, whichever process writes it.
// What a line holds may come from a client (a path, a user name): every
// control character in it is written as \xNN, so that no byte a client
// sends starts a new line or reaches a terminal raw. Modules log through
// syslog(3), opened as "orva"; their lines stay there as they are.
#pragma once

#include <string>

namespace orva {

// "orva: <line>\n", control characters escaped, for a writer that gathers
// lines and writes them at once.
std::string LogText(const std::string& line);

// Writes LogText(line) to stderr.
void LogLine(const std::string& line);

// For an event loop's thread: HoldLine keeps LogText(line) until the
// thread calls WriteHeldLines, which writes every line it holds in one
// write(2) (nothing when it holds none). The front holds a request's
// access line and writes what it holds just before the answer leaves: the
// lines of the answers one turn of the loop made go out together, and no
// client sees an answer whose line is not written yet.
void HoldLine(const std::string& line);
void WriteHeldLines();

// Opens syslog for the modules' lines with `facility`. A command run by
// hand (LOG_USER) copies them to its stderr for the person running it; the
// daemon (LOG_DAEMON) does not: a module's line may hold what a client
// sent, and only syslog keeps it apart from the daemon's own.
void OpenModuleLog(int facility);

}  // namespace orva
