/*
 * Creates and frees the share records handed to C callers, and answers questions about a record
 * from what it holds. A record starts with no attribute store and no known snapshots; the store is
 * loaded on the first call to Attributes and then kept in the record.
 */
#include "shares/share_record.h"

#include <syslog.h>

#include <algorithm>
#include <exception>

#include <orva/share.h>

#include "common/wfm_error.h"
#include "framework/host_state.h"
#include "identity/identity.h"

namespace orva {

const AttributeStore* Attributes(const ORVAShare& share) {
    if (share.attributes) return share.attributes.get();
    // The store is the host's, 0600 in a 0700 directory: the user a request
    // runs as cannot read it, and must not.
    const ScopedHostRights hostRights;
    if (!hostRights.ok()) {
        SetWfmError(kWfmIdentitySwitch);
        return nullptr;
    }
    // Loaded into a local first, so a failed load leaves the record without a store and the next
    // call tries again.
    auto store = std::make_unique<AttributeStore>();
    std::string error;
    if (!AttributeStore::Load(share.stateDir, share.entry.name, *store, error)) {
        syslog(LOG_ERR, "snapshot attributes of share %s: %s", share.entry.name.c_str(),
               error.c_str());
        SetWfmError(kWfmStateStore);
        return nullptr;
    }
    share.attributes = std::move(store);
    return share.attributes.get();
}

// The binary search needs the names sorted; an empty list simply finds nothing.
bool IsKnownSnapshot(const ORVAShare& share, std::string_view name) {
    return std::binary_search(share.knownSnapshots.begin(), share.knownSnapshots.end(),
                              name);
}

}  // namespace orva

extern "C" {

// On success the caller owns the record and releases it with ORVAShareFree; on failure `*share` is
// not written. Exceptions are caught here because they must not reach a C caller.
int ORVAShareGet(const char* name, ORVAShare** share) {
    using namespace orva;
    try {
        if (share == nullptr) {
            SetWfmError(kWfmSystemError);
            return -1;
        }
        const Config& config = CurrentConfig();
        const ShareEntry* entry = name == nullptr ? nullptr : config.FindShare(name);
        if (entry == nullptr) {
            SetWfmError(kWfmUnknownShare);
            return -1;
        }
        *share = new ORVAShare{*entry, config.stateDir, nullptr, {}};
        return 0;
    } catch (const std::exception&) {
        SetWfmError(kWfmOutOfMemory);
        return -1;
    }
}

void ORVAShareFree(ORVAShare* share) { delete share; }

int DRAVShareSnapshotBrowsingStatusGet(const ORVAShare* share, int* status) {
    if (share == nullptr || status == nullptr) {
        orva::SetWfmError(orva::kWfmUnknownShare);
        return -1;
    }
    *status = share->entry.snapshotBrowsing ? 1 : 0;
    return 0;
}

}  // extern "C"
