// Small pieces of text the host reads and writes in many places, each
// written once: a system error's message, a strict integer, a name that is
// one path component, a UTC time.
#pragma once

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>

namespace orva {

// "what: <the system's message for errnum>".
std::string ErrnoText(const std::string& what, int errnum = errno);

// A whole decimal integer: an optional "-" and digits, nothing else (no
// sign "+", no spaces), within long long. False otherwise.
bool ParseInteger(std::string_view text, long long& value);

// One component of a path: not empty, not "." or "..", no "/" or NUL.
bool IsPathComponent(std::string_view name);

// `when` in UTC, as strftime(3) writes it with `format`.
std::string UtcText(time_t when, const char* format);

}  // namespace orva
