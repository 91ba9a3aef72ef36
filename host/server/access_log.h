// The daemon's access lines, one per request, on stderr:
//   orva: access 2024-05-01T12:00:00.123Z user="alice" api=... code=0 ms=12
// written by the master for what it answers and by the front for what it
// refuses itself. Never a password, hash or session id.
#pragma once

#include <string>

namespace orva {

// The current UTC time as the lines give it: "2024-05-01T12:00:00.123Z".
std::string AccessTime();

}  // namespace orva
