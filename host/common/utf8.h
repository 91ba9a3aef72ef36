// Text the host hands out is UTF-8, whatever bytes reach it: a description
// another tool stored, a snapshot or file name in Latin-1. The one rule:
// every ill-formed sequence becomes U+FFFD, one for each maximal subpart
// (the longest start of a well-formed sequence, or a single byte that
// starts none), as the Unicode standard recommends and browsers do. Text
// that is already UTF-8 passes unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orva {

bool IsValidUtf8(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

// The length of the longest start of `text` of at most `limit` bytes that
// ends between characters: a cut there never splits a well-formed
// sequence. An ill-formed subpart counts as one character.
size_t Utf8Prefix(std::string_view text, size_t limit);

}  // namespace orva
