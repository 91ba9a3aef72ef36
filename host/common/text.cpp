/*
 * Stateless helpers that format errors and times and check untyped text strictly.
 */
#include "common/text.h"

#include <charconv>
#include <cstring>

namespace orva {

std::string ErrnoText(const std::string& what, int errnum) {
    return what + ": " + std::strerror(errnum);
}

bool ParseInteger(std::string_view text, long long& value) {
    if (text.empty() || text[0] == '+') return false;
    const char* end = text.data() + text.size();
    const auto [stop, problem] = std::from_chars(text.data(), end, value);
    // For "12x" the parse stops at the x, short of the end, and is refused; a number out of range
    // is reported as a problem.
    return problem == std::errc() && stop == end;
}

bool IsPathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string UtcText(time_t when, const char* format) {
    struct tm utc {};
    gmtime_r(&when, &utc);
    char text[64];
    // strftime returns 0 when the result does not fit, which gives an empty string.
    const size_t length = std::strftime(text, sizeof text, format, &utc);
    return std::string(text, length);
}

}  // namespace orva
