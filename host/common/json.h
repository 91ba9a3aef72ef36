// How the host reads and writes JSON. Reading is strict everywhere: no
// comments, no duplicate keys, nothing after the value. Writing is for
// others to read: every answer, frame and line the host prints has its
// strings as UTF-8, not \u escapes, made valid UTF-8 first
// (common/utf8.h): a JSON text with other bytes in it is refused by strict
// parsers, browsers' included, whole.
#pragma once

#include <string>
#include <string_view>

#include <json/value.h>

namespace orva {

// jsoncpp's own bound on nesting, for what the host's own processes and
// files hold; a client's request gets a tighter one.
constexpr int kDefaultJsonDepth = 1000;
constexpr int kClientJsonDepth = 64;

// Any JSON value, strictly; callers that need an object test for one and
// say so in their own words. False with `error` on one line ("Line 3,
// Column 5: Missing ',' ..."), also for text nested deeper than
// `maxDepth`. What a failed parse had read is wiped (WipeStrings): the
// text may be a login's.
bool ParseJson(std::string_view text, Json::Value& root, std::string& error,
               int maxDepth = kDefaultJsonDepth);

// Clears, in place, the bytes of every string value in `value` (not the
// keys), for a value that held a secret: jsoncpp frees its strings as
// they are.
void WipeStrings(Json::Value& value);

// One line, no spaces between tokens.
std::string CompactJson(const Json::Value& value);

// Indented by two spaces, for files a person edits; bytes that are not
// UTF-8 are kept as they are, so that rewriting an administrator's file
// never changes what it names (a path in Latin-1, say).
std::string IndentedJson(const Json::Value& value);

}  // namespace orva
