// The text the hang module's "fill" answers, drawn from a seed, so that a
// test computes the same text and compares: Knuth's MMIX linear
// congruential generator, its high bits picking a letter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string FillText(uint64_t seed, size_t bytes) {
    std::string text(bytes, 'a');
    uint64_t state = seed;
    for (char& c : text) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        c = static_cast<char>('a' + (state >> 33) % 26);
    }
    return text;
}
