// Opening a path below a directory and never out of it, for the probes of
// "history": a link a user plants in a share, or in a snapshot's copy of
// it, must not let the API report on files elsewhere on the system. The
// open itself is the floor's (base/beneath.h); these are the module's
// rules for it.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/beneath.h"

namespace Quillbay {

using orva::UniqueFd;

// The lookup rules every probe of a copy uses, as openat2(2) takes them:
// links followed the way stat(2) does, but none absolute, no "..", link or
// /proc magic link leading out of the directory the lookup starts from.
// Where the floor walks for want of openat2, it follows links the same way.
constexpr uint64_t kResolveBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
constexpr orva::Confinement kProbeRules = {kResolveBeneath, true};

// Opens `relative` below `dirfd` under those rules, as an O_PATH descriptor
// (with O_DIRECTORY where a folder is needed): 0, or the errno.
inline int OpenBeneath(int dirfd, const std::string& relative, int flags,
                       UniqueFd& out) {
    return orva::OpenBeneath(dirfd, relative, flags | O_PATH, kProbeRules, out);
}

// stat(2) of the item at `relative` below the directory `root`. `relative`
// is empty for the root itself and otherwise begins with "/".
bool StatBeneath(int root, const std::string& relative, struct stat64& st);

// Whether the item at `relative` below the directory `root` is there and
// reachable under those rules: the open alone, as nothing of the item is
// read. `relative` as for StatBeneath.
bool ReachableBeneath(int root, const std::string& relative);

// `relative` without its leading "/"s: what a lookup below the root is
// given; empty for the root itself.
const char* BelowRoot(const std::string& relative);

}  // namespace Quillbay
