// Listing a share's snapshots and reading their attributes, for modules.
// The snapshot directory is read as the process's current identity (the
// user, during a request); the attributes with the host's rights (through
// the share record).
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <orva/share.h>
#include <orva/wfm.h>

#include "common/utf8.h"
#include "snapshots/attribute_cache.h"
#include "snapshots/attribute_store.h"
#include "snapshots/selector.h"
#include "snapshots/share_record.h"
#include "snapshots/snapshot_dir.h"
#include "snapshots/string_list.h"
#include "wfm/c_boundary.h"
#include "wfm/wfm_error.h"

extern "C" {

int ORVAShareSnapList(const ORVAShare* share, DRAVCSzList** list,
                      const ORVAShareSnapSelector* selector) {
    using namespace orva;
    return CBoundary(-1, [&]() -> int {
        if (!ArgumentsGiven(share, list) || !ArgumentsGiven(*list)) return -1;
        std::vector<std::string> names;
        UniqueFd dir;
        const int error = ReadSnapshotNames(share->entry, names, dir);
        // Invalid after a failed listing: no folder is lent for it.
        share->snapshotDir = std::move(dir);
        if (error != 0) {
            SetWfmError(WfmParseErrnoToError(error, SnapshotDirPath(share->entry).c_str(),
                                             "list snapshots in"));
            return -1;
        }
        share->knownSnapshots = std::move(names);
        for (const std::string& name : share->knownSnapshots) {
            const int passes = Select(selector, *share, name.c_str());
            if (passes < 0) return -1;
            if (passes > 0 && !AppendToList(**list, name)) {
                SetWfmError(kWfmOutOfMemory);
                return -1;
            }
        }
        return 0;
    });
}

int ORVAShareSnapDirFd(const ORVAShare* share) {
    using namespace orva;
    if (!ArgumentsGiven(share)) return -1;
    if (!share->snapshotDir.valid()) {
        SetWfmError(kWfmNoSuchFile);
        return -1;
    }
    return share->snapshotDir.get();
}

int ORVAShareSnapAttrGet(const ORVAShare* share, const char* snapshot, const char* attr,
                         char* buffer, size_t size) {
    using namespace orva;
    return CBoundary(-1, [&]() -> int {
        if (!ArgumentsGiven(share, snapshot, attr, buffer)) return -1;
        if (size == 0) {
            SetWfmError(kWfmBadArgument);
            return -1;
        }
        if (!AttributeStore::IsAttributeName(attr)) {
            SetWfmError(kWfmBadFilter);
            return -1;
        }
        // A name the last listing found needs no system call; any other must
        // be a snapshot now, so that no name reads attributes stored for a
        // snapshot that is gone.
        if (!IsKnownSnapshot(*share, snapshot)) {
            bool exists = false;
            if (const int error = IsSnapshot(share->entry, snapshot, exists)) {
                SetWfmError(WfmParseErrnoToError(error, snapshot, "examine snapshot"));
                return -1;
            }
            if (!exists) {
                SetWfmError(kWfmUnknownSnapshot);
                return -1;
            }
        }
        const AttributeStore* store = Attributes(*share);
        if (store == nullptr) return -1;
        std::string_view value;
        store->GetText(snapshot, attr, value);
        // Cut between characters: half a character would make every answer
        // that carries the value ill-formed.
        const size_t length = Utf8Prefix(value, size - 1);
        if (length > 0) std::memcpy(buffer, value.data(), length);
        buffer[length] = '\0';
        return 0;
    });
}

}  // extern "C"
