/*
 * Looks a share up by name in the current configuration and hands out a heap-allocated record,
 * which the caller passes to the other calls and finally to ORVAShareFree.
 */
#include "snapshots/share_record.h"

#include <algorithm>
#include <exception>

#include <orva/share.h>

#include "context/process_context.h"
#include "wfm/c_boundary.h"
#include "wfm/wfm_error.h"

namespace orva {

bool IsKnownSnapshot(const ORVAShare& share, std::string_view name) {
    // Needs the names sorted; before a first listing there are none, so every name is unknown.
    return std::binary_search(share.knownSnapshots.begin(), share.knownSnapshots.end(), name);
}

}  // namespace orva

extern "C" {

int ORVAShareGet(const char* name, ORVAShare** share) {
    using namespace orva;
    return CBoundary(-1, [&]() -> int {
        if (!ArgumentsGiven(name, share)) return -1;
        const Config& config = CurrentConfig();
        const ShareEntry* entry = config.FindShare(name);
        if (entry == nullptr) {
            // *share stays as it was on this path.
            SetWfmError(kWfmUnknownShare);
            return -1;
        }
        *share = new ORVAShare{*entry, config.stateDir, nullptr, {}, {}};
        return 0;
    });
}

// Null is allowed.
void ORVAShareFree(ORVAShare* share) { delete share; }

// Answers from the copy taken at lookup, so a record held across a reload keeps its old setting.
int DRAVShareSnapshotBrowsingStatusGet(const ORVAShare* share, int* status) {
    if (!orva::ArgumentsGiven(share, status)) return -1;
    *status = share->entry.snapshotBrowsing ? 1 : 0;
    return 0;
}

}  // extern "C"
