#include "common/utf8.h"

namespace orva {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The bytes the sequence at text[at] spans: a whole character when
// `complete` comes back true, else its maximal ill-formed subpart (at least
// one byte). The ranges of the second byte are those of the standard's
// table of well-formed sequences; they rule out overlong forms, surrogates
// and code points above U+10FFFF.
size_t NextSequence(std::string_view text, size_t at, bool& complete) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    complete = true;
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        complete = false;
        return 1;
    }
    size_t taken = 1;
    while (taken < length && at + taken < text.size()) {
        const unsigned char next = static_cast<unsigned char>(text[at + taken]);
        if (next < low || next > high) break;
        low = 0x80;
        high = 0xBF;
        ++taken;
    }
    complete = taken == length;
    return taken;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        // The common case, plain ASCII, without the table.
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        bool complete = false;
        at += NextSequence(text, at, complete);
        if (!complete) return false;
    }
    return true;
}

std::string ToValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        bool complete = false;
        const size_t length = NextSequence(text, at, complete);
        if (complete) {
            out.append(text, at, length);
        } else {
            out += kReplacement;
        }
        at += length;
    }
    return out;
}

size_t Utf8Prefix(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t at = 0;
    while (at < limit) {
        bool complete = false;
        const size_t length = NextSequence(text, at, complete);
        if (at + length > limit) break;
        at += length;
    }
    return at;
}

}  // namespace orva
