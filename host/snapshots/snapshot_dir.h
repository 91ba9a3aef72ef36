// The snapshots of a share as its backend has them: the entries of
// <path>/#snapshot that are real snapshots. btrfs: the root of a btrfs
// subvolume; directory: a directory. Neither follows a symbolic link, so an
// entry a user made there cannot lead the host elsewhere. Everything here
// runs as the process's current identity.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "config/config.h"

namespace orva {

constexpr const char kSnapshotDirName[] = "#snapshot";

// A `directory` snapshot is copied under this prefix and renamed to its name
// once whole: a copy cut short (the host killed mid-way) is never listed.
constexpr const char kPartialPrefix[] = ".orva-partial.";

// Whether `name` can name a snapshot: one non-empty path component, not "."
// or "..", without a NUL byte, not a partial copy's name.
bool IsSnapshotName(std::string_view name);

// <path>/#snapshot of the share.
std::string SnapshotDirPath(const ShareEntry& share);

// Opens the share's snapshot directory. 0: `fd` is open, or left invalid
// when the share has none (missing, or not a directory: a symbolic link
// there is not followed). Otherwise an errno value.
int OpenSnapshotDir(const ShareEntry& share, UniqueFd& fd);

// Whether `st` is a folder of `owner`'s that no one else may write (a
// POSIX ACL's grants show in the group bits, its mask): the one rule for
// a folder whose entries others trust, a share's "#snapshot" (whose
// snapshots users restore from, and Samba's view leads into) and the
// folders of that view.
bool OnlyOwnerWrites(const struct stat& st, uid_t owner);

// Empty when the share's "#snapshot" is a folder of `owner`'s that no
// one else may write, or is not there; else why not and how to mend it,
// for a person. `orva config check` asks it for root.
std::string SnapshotDirProblem(const ShareEntry& share, uid_t owner);

// Opens the share's "#snapshot" to take or remove snapshots in it as the
// current identity (root, but for the demo), making it (0755) when it is
// missing. It must be that identity's and writable by it alone: a user
// who could make it, or may write it, could change or forge the
// snapshots others restore from, or plant some. Checked on the open
// descriptor, not the path, so that no folder swapped in after the check
// is written. With `make` false a missing one leaves `fd` invalid. False
// with `error` (what to do) when it may not be written.
bool OpenSnapshotDirToWrite(const ShareEntry& share, bool make, UniqueFd& fd, std::string& error);

// Sets `snapshot` to whether the entry `name` of the open snapshot
// directory `dirFd` is a snapshot for `backend`; a missing entry is none.
// 0 or an errno value.
int IsSnapshotAt(SnapshotBackend backend, int dirFd, const char* name, bool& snapshot);

// The mount the open folder `dirFd` lies on (statx's mount id), for
// IsListedSnapshotAt; 0 where the kernel gives none.
uint64_t MountIdOf(int dirFd);

// IsSnapshotAt for an entry of the folder that ReadSnapshotNames read and
// left open as `dirFd` (so, for btrfs, a folder on btrfs), whose mount is
// `dirMount` (MountIdOf). The same answer, in one system call where the
// entry lies on the folder's own mount (and so on btrfs too: its type and
// inode tell the rest); in full where the entry is a mount point, or the
// kernel gives no mount id.
int IsListedSnapshotAt(SnapshotBackend backend, int dirFd, uint64_t dirMount, const char* name,
                       bool& snapshot);

// The same, opening the share's snapshot directory; a name that cannot name
// a snapshot is none.
int IsSnapshot(const ShareEntry& share, const std::string& name, bool& snapshot);

// The names of the share's snapshots, sorted by name, in one read of the
// snapshot directory; none when it has none. `dir` is left open (for
// reading) on the folder the names were read from, invalid when the share
// has none: what is then looked up by name below it is in the folder
// listed, whatever took its place since, and needs no second open. 0 or
// an errno value.
int ReadSnapshotNames(const ShareEntry& share, std::vector<std::string>& names, UniqueFd& dir);

}  // namespace orva
