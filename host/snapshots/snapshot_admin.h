// The administrator's side of snapshots (the `orva snapshot` commands):
// take, list, describe and remove snapshots of a configured share. Run as
// root for btrfs shares; a `directory` share needs write access to its
// "#snapshot" directory and the state directory. A "#snapshot" that is not
// the caller's and writable by it alone is never written (create and
// delete are refused, saying how to mend it: snapshot_dir.h); a missing
// one is made the caller's, 0755. Each change that is made
// (create, set, delete) then brings the share's view for Samba up to date
// (samba_view.h); a view that cannot follow fails the call, its error
// saying that the change itself was made.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "snapshots/attribute_store.h"

namespace orva {

struct SnapshotInfo {
    std::string name;
    SnapshotAttributes attributes;
};

// The name a snapshot taken at `when` gets by default
// ("YYYY-MM-DD_HH.MM.SS", UTC), and the creation time stored with it
// ("YYYY-MM-DDTHH:MM:SSZ").
std::string DefaultSnapshotName(time_t when);
std::string CreatedText(time_t when);

// Takes a read-only snapshot of the share into <path>/#snapshot/<name>
// (btrfs: the kernel's snapshot ioctl; directory: a reflink-or-copy of the
// tree without "#snapshot"), its attributes stored first, so that a
// process killed at any point leaves the snapshot whole with its
// attributes or not there at all. An empty `name`
// is generated from the current UTC time; `createdName` tells which.
bool CreateSnapshot(const Config& config, const ShareEntry& share, const std::string& name,
                    const SnapshotAttributes& attributes, std::string& createdName,
                    std::string& error);

// Told the files and folders copied so far while a `directory` share is
// copied, after each file and folder; false cancels the copy (ECANCELED:
// nothing of it is left, nor its attributes).
using SnapshotProgress = std::function<bool(uint64_t files, uint64_t folders)>;

// The same, as if taken at `when`: the schedule names and dates its
// snapshots by the time it runs for, which tests set.
bool CreateSnapshotAt(const Config& config, const ShareEntry& share, const std::string& name,
                      const SnapshotAttributes& attributes, time_t when, std::string& createdName,
                      std::string& error, const SnapshotProgress& progress = SnapshotProgress());

// Every snapshot of the share, hidden ones included, sorted by name.
bool ListSnapshots(const Config& config, const ShareEntry& share,
                   std::vector<SnapshotInfo>& snapshots, std::string& error);

// Changes what is given and leaves the rest; `keep` marks the snapshot to
// stay whatever the share's schedule says.
bool SetSnapshotAttributes(const Config& config, const ShareEntry& share, const std::string& name,
                           const std::optional<std::string>& desc, const std::optional<bool>& hide,
                           std::string& error, const std::optional<bool>& keep = std::nullopt);

// Removes the snapshot and its attributes.
bool DeleteSnapshot(const Config& config, const ShareEntry& share, const std::string& name,
                    std::string& error);

}  // namespace orva
