// What differs between two copies of one folder: a snapshot's and the
// live folder, or two snapshots'. The quick check rsync makes, no content
// read: an entry is added or removed (on one side only), of another type,
// or modified (the same type, but size, modification time to the
// nanosecond, or mode differ; for a folder, whose time moves with every
// entry made or removed in it, its mode alone). A rename is a removal and
// an addition. A folder on one side only is one change: what it holds is
// not listed (it goes or comes back whole). Folders on both sides are
// compared entry by entry, below any depth.
//
// Both trees are read as the process's user (the request's), through
// descriptors held open: no link is followed (a link is an entry like a
// file), no mount point entered. A big folder's two sides are looked at
// at once, the earlier one by a thread of the walk's own that starts with
// the caller's identity and ends before the folder is merged; the caller
// keeps its identity meanwhile. A folder the user may not read on either
// side is not compared below and counted as unreadable. The temporaries
// of a restore under way (context/temporary_record.h) are not content and
// left out.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orva::files {

enum class ChangeKind { Added, Removed, Modified, Type };
constexpr int kChangeKinds = 4;

// "added", "removed", "modified", "type".
const char* KindName(ChangeKind kind);

// One side of a change, as lstat(2) has it.
struct ChangeSide {
    bool there = false;
    mode_t mode = 0;  // type and permission bits
    off_t size = 0;
    struct timespec mtime {};
};

// One side as lstat(2) gave it.
ChangeSide SideOf(const struct stat& status);

// Whether two sides of one type differ by the quick check: mode, and but
// for a folder size and modification time.
bool Differ(const ChangeSide& a, const ChangeSide& b);

struct Change {
    std::string path;  // below the folder compared, names joined by "/"
    ChangeKind kind = ChangeKind::Modified;
    ChangeSide from;
    ChangeSide to;
};

struct ChangeSet {
    // Folder by folder, each by name (bytes), a folder's own change
    // before those below it.
    std::vector<Change> changes;
    uint64_t totals[kChangeKinds] = {};  // by ChangeKind
    uint64_t unreadable = 0;             // folders not compared below
    // The walk stopped at its bound (entries looked at, or changes held):
    // `changes` is not all of it.
    bool truncated = false;
};

// Entries looked at on both sides, changes held, and levels entered below
// the folder compared, before the walk stops and marks the set truncated.
// It stops so too where the process has no descriptor left for a level.
constexpr uint64_t kMostComparedEntries = 2000000;
constexpr uint64_t kMostChanges = 50000;
constexpr unsigned kMostLevels = 1024;

// Compares the folder `fromFd` (the earlier copy) with `toFd`, both open
// for reading. `shareRoot`: they are a share's root, whose "#snapshot"
// holds no content. 0 or the errno of a failure to read either folder
// itself.
int CompareFolders(int fromFd, int toFd, bool shareRoot, ChangeSet& set);

// A digest of every change of `set` (paths, kinds, both sides): what a
// person was shown, to be given back with a roll back. 64 hex digits.
std::string ChangeDigest(const ChangeSet& set);

}  // namespace orva::files
