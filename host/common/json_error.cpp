/*
 * Splits a message at its newlines and joins the trimmed pieces with colons.
 */
#include "common/json_error.h"

#include <sstream>

namespace orva {

std::string OneLineJsonError(const std::string& message) {
    std::string line;
    std::stringstream lines(message);
    std::string part;
    while (std::getline(lines, part)) {
        const size_t start = part.find_first_not_of(" *");
        // Blank pieces are dropped here; substr at npos would throw.
        if (start == std::string::npos) continue;
        if (!line.empty()) line += ": ";
        line += part.substr(start);
    }
    return line;
}

}  // namespace orva
