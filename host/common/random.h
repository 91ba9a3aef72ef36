// Bytes from the kernel's random source, for session ids, nonces and
// generated passwords.
#pragma once

#include <cstddef>
#include <string>

namespace orva {

// Fills `bytes` (retrying on EINTR and short reads). False, with `error`
// saying why, when the kernel refuses.
bool RandomBytes(unsigned char* bytes, size_t count, std::string& error);

// `count` random bytes as 2 * count lower-case hex digits.
bool RandomHex(size_t count, std::string& hex, std::string& error);

}  // namespace orva
