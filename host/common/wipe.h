// Secrets in memory: a password, a key or a session id is wiped where it
// ends, not left in freed memory for whoever reads the process (a core
// file, /proc/PID/mem, a later bug) to find.
//
// A std::string keeps a short value inside the object itself: a move then
// copies the bytes and leaves them behind in the string it came from.
// SecretString gives a secret its own heap storage, so that a move hands
// the storage over and leaves nothing; Wipe clears every byte a string's
// storage holds, past its size too (what a longer value left there).
// WipingAllocator, for a container that grows (a library's buffer), wipes
// each piece of storage it gives back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orva {

// Clears every byte of `text`'s storage and empties it; its capacity stays.
void Wipe(std::string& text);

// `bytes` in storage of their own, outside the string object.
std::string SecretString(std::string_view bytes = {});

// Clears `size` bytes at `data` in a way the compiler keeps.
void WipeBytes(void* data, size_t size);

template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* data, size_t count) noexcept {
        WipeBytes(data, count * sizeof(T));
        std::allocator<T>().deallocate(data, count);
    }

    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const WipingAllocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace orva
