// The attribute store's file, read by its own parser rather than jsoncpp
// (snapshots/attribute_file.h). Whatever the file holds, reading it must not
// crash; what reads must be written back so that it reads the same: every
// `orva snapshot` change rewrites the whole file, and must not alter the
// entries it did not touch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "snapshots/attribute_file.h"

namespace {

bool Same(const orva::AttributeEntries& a, const orva::AttributeEntries& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.desc != j->second.desc ||
            i->second.hide != j->second.hide || i->second.created != j->second.created) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    orva::AttributeEntries entries;
    std::string error;
    if (!orva::ParseAttributeFile(content, entries, error)) {
        if (error.empty() || !entries.empty()) std::abort();
        return 0;
    }
    const std::string written = orva::FormatAttributeFile(entries);
    orva::AttributeEntries again;
    if (!orva::ParseAttributeFile(written, again, error) || !Same(entries, again)) std::abort();
    return 0;
}
