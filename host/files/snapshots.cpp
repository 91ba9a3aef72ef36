/*
 * Reads a share's snapshots with their descriptions and creation times, as a whole list or for one
 * name. Both ways take the share's record, get the attribute store from it and turn the stored
 * attributes into this namespace's ShownSnapshot; a missing record or store ends as EIO. Creation
 * times stay text until CreatedSeconds converts them.
 */
#include "files/snapshots.h"

#include <cerrno>
#include <ctime>

#include <orva/share.h>

#include "snapshots/attribute_cache.h"
#include "snapshots/attribute_store.h"
#include "snapshots/share_record.h"
#include "snapshots/shown_snapshots.h"
#include "snapshots/snapshot_dir.h"

namespace orva::files {

namespace {

// The share's record, for its attribute store; released on every path.
struct Record {
    explicit Record(const ShareEntry& share) { ORVAShareGet(share.name.c_str(), &record); }
    ~Record() { ORVAShareFree(record); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ORVAShare* record = nullptr;
};

ShownSnapshot Shown(const std::string& name, const SnapshotAttributes& attributes) {
    return {name, attributes.desc, attributes.created};
}

}  // namespace

int ShownSnapshots(const ShareEntry& share, std::vector<ShownSnapshot>& snapshots) {
    snapshots.clear();
    const Record record(share);
    if (record.record == nullptr) return EIO;
    const AttributeStore* store = Attributes(*record.record);
    if (store == nullptr) return EIO;
    std::vector<orva::ShownSnapshot> shown;
    if (const int failed = ListShownSnapshots(share, *store, shown)) return failed;
    for (const orva::ShownSnapshot& snapshot : shown) {
        snapshots.push_back(Shown(snapshot.name, snapshot.attributes));
    }
    return 0;
}

int IsShownSnapshot(const ShareEntry& share, const std::string& name, ShownSnapshot& shown,
                    bool& found) {
    found = false;
    bool snapshot = false;
    if (const int failed = IsSnapshot(share, name, snapshot)) return failed;
    // A name that is no snapshot, or one that IsShown rejects, is no error: the result is 0 with
    // `found` false and `shown` left untouched.
    if (!snapshot) return 0;
    const Record record(share);
    if (record.record == nullptr) return EIO;
    const AttributeStore* store = Attributes(*record.record);
    if (store == nullptr) return EIO;
    const SnapshotAttributes attributes = store->Get(name);
    if (!IsShown(attributes)) return 0;
    shown = Shown(name, attributes);
    found = true;
    return 0;
}

long long CreatedSeconds(const std::string& created) {
    tm parts{};
    // strptime takes shorter fields and ignores trailing text, so the length is checked too:
    // "2024-05-01T00:00:00Z" has 20 characters.
    if (created.size() != 20 || strptime(created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts) == nullptr) {
        return 0;
    }
    // timegm reads the fields as UTC: "1970-01-02T00:00:00Z" gives 86400.
    return static_cast<long long>(timegm(&parts));
}

}  // namespace orva::files
