#include "common/wipe.h"

#include <string.h>

#include <algorithm>

namespace orva {

void WipeBytes(void* data, size_t size) {
    if (data != nullptr && size > 0) explicit_bzero(data, size);
}

void Wipe(std::string& text) {
    // Grown to its capacity, in place, so that every byte it holds is
    // within its size when wiped.
    text.resize(text.capacity());
    WipeBytes(text.data(), text.size());
    text.clear();
}

std::string SecretString(std::string_view bytes) {
    std::string text;
    // More than fits inside the object, whatever the library's bound.
    text.reserve(std::max(bytes.size(), sizeof(std::string) + 1));
    text.assign(bytes.data(), bytes.size());
    return text;
}

}  // namespace orva
