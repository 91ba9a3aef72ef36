// Opening a path below a directory held open and never out of it: the one
// confined lookup of the host and of the module, whose users name paths
// that hold links, ".." and whatever a user planted in a share.
//
// Through openat2(2) under the caller's resolve rules. Where the kernel has
// no openat2 (before Linux 5.6) or a seccomp policy refuses it, a walk one
// name at a time keeps RESOLVE_BENEATH: each step opens a single name with
// O_NOFOLLOW below a directory the walk holds open, so that the kernel
// never resolves a name past a link; a link's text is walked in its place
// (refused when absolute), ".." goes back to the directory held one level
// up and is refused at the top. What the kernel's own check adds is the
// case of a directory moved out of the tree while the walk is inside it,
// which only someone allowed to write in both places can bring about; a
// use that will not have a link followed without that check says so
// (`walkFollowsLinks`). The walk cannot tell a mount point from a btrfs
// subvolume (each has a device number of its own), so it keeps no
// RESOLVE_NO_XDEV.
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace orva {

// How a lookup is confined, set once by each use.
struct Confinement {
    // openat2(2)'s rules: RESOLVE_BENEATH, and what else the use needs
    // (RESOLVE_NO_MAGICLINKS, RESOLVE_NO_XDEV, RESOLVE_NO_SYMLINKS).
    uint64_t resolve;
    // Where the walk stands in for openat2: links that stay below are
    // followed as openat2 follows them (true), or every link is refused
    // with ELOOP (false), stricter, never looser. RESOLVE_NO_SYMLINKS
    // refuses them either way.
    bool walkFollowsLinks;
};

// openat2(2) itself: `relative` opened below the directory `dirFd` with
// `flags` (O_CLOEXEC added) under `resolve`; the descriptor, or -1 with
// errno set. A lookup that a rename raced (EAGAIN) is tried again, a few
// times only, so that a hostile renamer cannot hold the caller for ever.
int Openat2(int dirFd, const std::string& relative, int flags, uint64_t resolve);

// Opens `relative` ("" or "." for `dirFd` itself) below `dirFd` with
// open(2) `flags` (O_CLOEXEC added) under `rules`, through openat2 or,
// where it is missing or refused (ENOSYS, EPERM), the walk. 0 with `out`
// set, or the errno: EXDEV or ELOOP for what would lead out. A trailing
// link is followed unless `flags` holds O_NOFOLLOW, as open(2) does.
int OpenBeneath(int dirFd, const std::string& relative, int flags, const Confinement& rules,
                UniqueFd& out);

}  // namespace orva
