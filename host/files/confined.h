// Opening what a request names without leaving the folder it is confined
// to: every path an ORVA.Files method touches is opened relative to the
// share's root (or one snapshot's copy of it) held open, so that no
// symbolic link, ".." or mount point leads anywhere else, whatever the
// names hold and whatever changes in the tree meanwhile.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace orva::files {

// Opens `below` (components, none empty, "." or ".."; none at all opens
// `dirFd` itself again) under `dirFd` with open(2) `flags` (O_CLOEXEC is
// added). A link is followed only while it stays below `dirFd`; a mount
// point is not crossed. 0, or the errno: ELOOP or EXDEV for what would
// lead out.
//
// The floor's OpenBeneath (base/beneath.h) with RESOLVE_BENEATH |
// RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS; where it walks for want of
// openat2, no link is followed at all (ELOOP): stricter, never looser.
int OpenBeneath(int dirFd, const std::vector<std::string>& below, int flags, UniqueFd& out);

// Opens `below` in the copy of the share that the snapshot `name` holds,
// `snapshotsFd` being the share's "#snapshot" folder: what OpenBeneath
// opens below that copy once the copy itself is open, so that no link
// leads out of that one copy, not even into another snapshot. Methods that
// look into every snapshot call this once per snapshot; where no link lies
// on the way it is a single lookup (openat2 with RESOLVE_NO_SYMLINKS, which
// cannot leave the copy), else those two steps. A trailing link is opened
// itself with O_PATH | O_NOFOLLOW, as by OpenBeneath.
int OpenInCopy(int snapshotsFd, const std::string& name, const std::vector<std::string>& below,
               int flags, UniqueFd& out);

// Whether the folder open at `fd` is the root of a mount, `parent` being
// lstat of the folder that holds it: a walk enters none. The kernel says so
// since Linux 5.8; before it, a folder on another device than its parent is
// taken for one. 0 or an errno value.
int IsMountRoot(int fd, const struct stat& parent, bool& mountRoot);

}  // namespace orva::files
