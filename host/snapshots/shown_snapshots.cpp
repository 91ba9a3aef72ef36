#include "snapshots/shown_snapshots.h"

#include <cerrno>
#include <cstdint>

#include "base/unique_fd.h"
#include "snapshots/snapshot_dir.h"

namespace orva {

bool IsShown(const SnapshotAttributes& attributes) { return !attributes.hide; }

int ListShownSnapshots(const ShareEntry& share, const AttributeStore& store,
                       std::vector<ShownSnapshot>& shown) {
    shown.clear();
    std::vector<std::string> names;
    UniqueFd dir;
    if (const int failed = ReadSnapshotNames(share, names, dir)) return failed;
    if (!dir.valid()) return 0;
    const uint64_t mount = MountIdOf(dir.get());
    for (const std::string& name : names) {
        // Tested again on the open folder: the listing's quick test reads
        // inodes only (not whether an entry is another file system's
        // mount), and the name may have gone meanwhile.
        bool snapshot = false;
        if (const int failed =
                IsListedSnapshotAt(share.snapshots, dir.get(), mount, name.c_str(), snapshot)) {
            if (failed == ENOENT) continue;
            return failed;
        }
        if (!snapshot) continue;
        const SnapshotAttributes attributes = store.Get(name);
        if (IsShown(attributes)) shown.push_back({name, attributes});
    }
    return 0;
}

}  // namespace orva
