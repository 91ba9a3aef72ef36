/*
 * Fills a buffer from getrandom(2), and spells such bytes as hex digits for callers that need
 * text.
 */
#include "common/random.h"
#include "common/text.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orva {

bool RandomBytes(unsigned char* bytes, size_t count, std::string& error) {
    size_t have = 0;
    while (have < count) {
        const ssize_t got = getrandom(bytes + have, count - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = ErrnoText("getrandom");
            return false;
        }
        // A large request can come back short, so the next turn asks only for the rest.
        have += static_cast<size_t>(got);
    }
    return true;
}

bool RandomHex(size_t count, std::string& hex, std::string& error) {
    std::vector<unsigned char> bytes(count);
    if (!RandomBytes(bytes.data(), count, error)) return false;
    static constexpr char kDigits[] = "0123456789abcdef";
    // Cleared only once the bytes are there: a failure leaves the caller's old value.
    hex.clear();
    hex.reserve(2 * count);
    for (const unsigned char byte : bytes) {
        // High half first: 0x3f gives "3f".
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0f];
    }
    return true;
}

}  // namespace orva
