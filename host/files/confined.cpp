#include "files/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "common/openat2.h"
#include "common/text.h"

namespace orva::files {

namespace {

std::string Joined(const std::vector<std::string>& below) {
    std::string relative;
    for (const std::string& part : below) {
        if (!relative.empty()) relative += '/';
        relative += part;
    }
    return relative.empty() ? "." : relative;
}

bool IsLink(int dirFd, const char* name) {
    struct stat status {};
    return ::fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// A link met on the way is ELOOP, as openat2 would answer for one leading
// out: O_NOFOLLOW alone answers ENOTDIR for a link where a folder is
// needed, and opens the link itself with O_PATH.
int OpenByWalk(int dirFd, const std::vector<std::string>& below, int flags, UniqueFd& out) {
    UniqueFd at(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!at.valid()) return errno;
    for (size_t i = 0; i < below.size(); ++i) {
        const bool last = i + 1 == below.size();
        const int stepFlags = last ? flags : O_PATH | O_DIRECTORY;
        const char* name = below[i].c_str();
        UniqueFd next(::openat(at.get(), name, stepFlags | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            const int failed = errno;
            return IsLink(at.get(), name) ? ELOOP : failed;
        }
        if (last && (flags & (O_PATH | O_NOFOLLOW)) == O_PATH && IsLink(at.get(), name)) {
            return ELOOP;
        }
        at = std::move(next);
    }
    if (below.empty()) {
        UniqueFd again(::openat(at.get(), ".", flags | O_CLOEXEC));
        if (!again.valid()) return errno;
        at = std::move(again);
    }
    out = std::move(at);
    return 0;
}

constexpr uint64_t kConfined = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;

}  // namespace

int OpenBeneath(int dirFd, const std::vector<std::string>& below, int flags, UniqueFd& out) {
    for (const std::string& part : below) {
        if (!IsPathComponent(part)) return EINVAL;
    }
    const long fd = Openat2(dirFd, Joined(below), flags, kConfined);
    if (fd >= 0) {
        out.reset(static_cast<int>(fd));
        return 0;
    }
    if (errno == ENOSYS || errno == EPERM) {
        // EPERM also comes from the file system (a file the user may not
        // open with these flags); the walk then fails the same way.
        return OpenByWalk(dirFd, below, flags, out);
    }
    return errno;
}

int OpenInCopy(int snapshotsFd, const std::string& name, const std::vector<std::string>& below,
               int flags, UniqueFd& out) {
    if (!IsPathComponent(name)) return EINVAL;
    for (const std::string& part : below) {
        if (!IsPathComponent(part)) return EINVAL;
    }
    std::string relative = name;
    for (const std::string& part : below) relative += "/" + part;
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
    return OpenBeneath(copy.get(), below, flags, out);
}

int IsMountRoot(int fd, const struct stat& parent, bool& mountRoot) {
    struct statx status {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO, &status) != 0) {
        return errno;
    }
    if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        mountRoot = (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    } else {
        mountRoot = makedev(status.stx_dev_major, status.stx_dev_minor) != parent.st_dev;
    }
    return 0;
}

}  // namespace orva::files
