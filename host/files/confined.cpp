#include "files/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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

int OpenByWalk(int dirFd, const std::vector<std::string>& below, int flags, UniqueFd& out) {
    UniqueFd at(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!at.valid()) return errno;
    for (size_t i = 0; i < below.size(); ++i) {
        const bool last = i + 1 == below.size();
        const int stepFlags = last ? flags : O_PATH | O_DIRECTORY;
        UniqueFd next(::openat(at.get(), below[i].c_str(), stepFlags | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return errno;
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

}  // namespace

int OpenBeneath(int dirFd, const std::vector<std::string>& below, int flags, UniqueFd& out) {
    for (const std::string& part : below) {
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
            return EINVAL;
        }
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    const std::string relative = Joined(below);
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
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

}  // namespace orva::files
