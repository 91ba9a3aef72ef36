// How the host writes JSON for others to read: every answer, frame and
// line it prints. Strings are written as UTF-8, not \u escapes, and are
// made valid UTF-8 first (common/utf8.h): a JSON text with other bytes in
// it is refused by strict parsers, browsers' included, whole.
#pragma once

#include <string>

#include <json/value.h>

namespace orva {

// One line, no spaces between tokens.
std::string CompactJson(const Json::Value& value);

// Indented by two spaces, for files a person edits; bytes that are not
// UTF-8 are kept as they are, so that rewriting an administrator's file
// never changes what it names (a path in Latin-1, say).
std::string IndentedJson(const Json::Value& value);

}  // namespace orva
