/*
 * Opens paths relative to a held descriptor, with the kernel enforcing the bounds during the
 * lookup itself, and tells whether an open folder is a mount's root. OpenInCopy tries one strict
 * lookup first and falls back on two OpenBeneath calls.
 */
#include "files/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "base/beneath.h"
#include "common/text.h"

namespace orva::files {

namespace {

std::string Joined(const std::vector<std::string>& below) {
    std::string relative;
    for (const std::string& part : below) {
        if (!relative.empty()) relative += '/';
        relative += part;
    }
    // An empty path would fail with ENOENT, so no components become ".", the folder itself.
    return relative.empty() ? "." : relative;
}

constexpr uint64_t kConfined = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
// Where the walk stands in for openat2 it follows no link at all.
constexpr Confinement kFilesRules = {kConfined, false};

}  // namespace

int OpenBeneath(int dirFd, const std::vector<std::string>& below, int flags, UniqueFd& out) {
    for (const std::string& part : below) {
        if (!IsPathComponent(part)) return EINVAL;
    }
    return orva::OpenBeneath(dirFd, Joined(below), flags, kFilesRules, out);
}

int OpenInCopy(int snapshotsFd, const std::string& name, const std::vector<std::string>& below,
               int flags, UniqueFd& out) {
    if (!IsPathComponent(name)) return EINVAL;
    for (const std::string& part : below) {
        if (!IsPathComponent(part)) return EINVAL;
    }
    std::string relative = name;
    for (const std::string& part : below) relative += "/" + part;
    // RESOLVE_BENEATH alone would bound the lookup at the snapshots' folder, letting a link in one
    // copy reach another; refusing links closes that way.
    const long fd = Openat2(snapshotsFd, relative, flags, kConfined | RESOLVE_NO_SYMLINKS);
    if (fd >= 0) {
        out.reset(static_cast<int>(fd));
        return 0;
    }
    // ELOOP: a link on the way, which may lead elsewhere in the copy;
    // ENOSYS or EPERM: no openat2 here. Either way the copy first.
    if (errno != ELOOP && errno != ENOSYS && errno != EPERM) return errno;
    UniqueFd copy;
    if (const int failed = OpenBeneath(snapshotsFd, {name}, O_PATH | O_DIRECTORY, copy)) {
        return failed;
    }
    // Now the copy is the bound, so a link that stays inside it can be followed.
    return OpenBeneath(copy.get(), below, flags, out);
}

// `mountRoot` is set only when 0 is returned.
int IsMountRoot(int fd, const struct stat& parent, bool& mountRoot) {
    struct statx status {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO, &status) != 0) {
        return errno;
    }
    // The mask says whether the attribute is reported at all; without it, a clear bit would prove
    // nothing.
    if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        mountRoot = (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    } else {
        mountRoot = makedev(status.stx_dev_major, status.stx_dev_minor) != parent.st_dev;
    }
    return 0;
}

}  // namespace orva::files
