// Percent-encoding of bytes (RFC 3986), for names and paths that must pass
// through text: a URL's query, a JSON string, which hold only UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace orva {

// Every byte but A-Z a-z 0-9 - . _ ~ (and "/" when `keepSlashes`) as %XX.
std::string PercentEncoded(std::string_view bytes, bool keepSlashes = false);

// False for a "%" not followed by two hex digits.
bool PercentDecoded(std::string_view text, std::string& bytes);

}  // namespace orva
