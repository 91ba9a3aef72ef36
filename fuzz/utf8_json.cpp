// The UTF-8 rule (common/utf8.h) and the JSON reader and writer
// (common/json.h) on any bytes: every text the host writes goes through
// them, so their promises are checked here, not only that they survive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <json/value.h>

#include "common/json.h"
#include "common/utf8.h"

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

// A cut at Utf8Prefix's length splits no character: mending the two halves
// apart gives what mending the whole gives. And no further character fits
// within the limit.
void CheckPrefix(std::string_view text, std::size_t limit, const std::string& mended) {
    const std::size_t cut = orva::Utf8Prefix(text, limit);
    Check(cut <= limit && cut <= text.size());
    Check(orva::ToValidUtf8(text.substr(0, cut)) + orva::ToValidUtf8(text.substr(cut)) == mended);
    if (cut < text.size() && cut < limit) {
        Check(orva::Utf8Prefix(text.substr(cut), limit - cut) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string mended = orva::ToValidUtf8(text);
    Check(orva::IsValidUtf8(mended));
    Check(orva::ToValidUtf8(mended) == mended);
    if (orva::IsValidUtf8(text)) Check(mended == text);

    // A description is cut at 255 bytes; the other limits reach the cuts
    // inside the first characters and the whole text.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                    size / 2, size - size / 4, std::size_t{255}}) {
        CheckPrefix(text, limit, mended);
    }

    for (const int depth : {orva::kDefaultJsonDepth, orva::kClientJsonDepth}) {
        Json::Value root;
        std::string error;
        if (!orva::ParseJson(text, root, error, depth)) {
            Check(!error.empty());
            continue;
        }
        const std::string written = orva::CompactJson(root);
        Check(orva::IsValidUtf8(written));
        Json::Value again;
        Check(orva::ParseJson(written, again, error, depth));
        Check(orva::CompactJson(again) == written);
    }
    return 0;
}
