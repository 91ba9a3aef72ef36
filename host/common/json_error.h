// jsoncpp's parse errors read "* Line 3, Column 5\n  Missing ',' ...\n";
// one line reads better in a terminal and a log.
#pragma once

#include <string>

namespace orva {

// "Line 3, Column 5: Missing ',' ..."
std::string OneLineJsonError(const std::string& message);

}  // namespace orva
