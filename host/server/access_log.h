// The daemon's access lines, one per request, on stderr:
//   orva: access 2024-05-01T12:00:00.123Z client=192.0.2.7 user="alice" api=... code=0 ms=12
// written by the master for what it answers and by the front for what it
// refuses itself. Never a password, hash or session id.
#pragma once

#include <string>

namespace orva {

// The current UTC time as the lines give it: "2024-05-01T12:00:00.123Z".
std::string AccessTime();

// Text that came from the network, quoted and escaped as a JSON string: a
// user name with a line feed in it cannot forge a log line.
std::string QuotedForLog(const std::string& text);

// "access <AccessTime> client=<address> user=<quoted user> <what>
// code=<code> ms=<ms>", for LogLine; `client` is an address the front
// parsed (the peer, or what a trusted proxy says of it), `what` is already
// quoted where it holds what a client sent.
std::string AccessLine(const std::string& client, const std::string& user, const std::string& what,
                       int code, long long ms);

}  // namespace orva
