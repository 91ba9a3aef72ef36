// Which of a share's snapshots its users are shown: the one rule behind
// the web page (ORVA.Files) and the view Samba reads (samba_view.h), so
// that both always show the same set. A snapshot is shown when it is a
// real snapshot in <path>/#snapshot (snapshot_dir.h) and its stored
// attributes do not hide it; hand-named ones as much as scheduled ones.
// Whether a share shows snapshots at all ("snapshot_browsing") is each
// caller's first question, as it refuses differently.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "snapshots/attribute_store.h"

namespace orva {

struct ShownSnapshot {
    std::string name;
    SnapshotAttributes attributes;
};

// Whether a snapshot with these stored attributes is shown.
bool IsShown(const SnapshotAttributes& attributes);

// The shown snapshots of the share, sorted by name, their attributes from
// `store`; the snapshot directory read as the current identity. None when
// the share has no "#snapshot". 0 or an errno value.
int ListShownSnapshots(const ShareEntry& share, const AttributeStore& store,
                       std::vector<ShownSnapshot>& shown);

}  // namespace orva
