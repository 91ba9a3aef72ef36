#include "base/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

namespace orva {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMostLinks = 40;
// Lookups a rename raced, tried again before EAGAIN is the answer.
constexpr int kAttempts = 8;

// The item `name` in the directory `at`, last of the path: opened with the
// caller's flags, and O_NOFOLLOW, so that a link put in its place since the
// walk looked is not followed.
int OpenLast(int at, const std::string& name, int flags, UniqueFd& out) {
    UniqueFd item(::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!item.valid()) return errno;
    out = std::move(item);
    return 0;
}

int Walk(int dirFd, const std::string& relative, int flags, bool followLinks, UniqueFd& out) {
    std::vector<UniqueFd> held;  // the directories below dirFd, in order
    std::string todo = relative;
    int links = 0;
    for (;;) {
        const size_t start = todo.find_first_not_of('/');
        if (start == std::string::npos) break;
        const size_t end = todo.find('/', start);
        const std::string name = todo.substr(start, end - start);
        // Whatever follows the name, a "/" alone included, needs a
        // directory here, as the kernel reads "dir/".
        const bool last = end == std::string::npos;
        todo.erase(0, last ? todo.size() : end);
        if (name == ".") continue;
        if (name == "..") {
            if (held.empty()) return EXDEV;
            held.pop_back();
            continue;
        }
        const int at = held.empty() ? dirFd : held.back().get();
        UniqueFd item(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!item.valid() || ::fstat(item.get(), &st) != 0) return errno;
        const bool linkWanted = last && (flags & O_NOFOLLOW) != 0;
        if (S_ISLNK(st.st_mode) && !linkWanted) {
            if (!followLinks) return ELOOP;
            if (++links > kMostLinks) return ELOOP;
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(item.get(), "", target, sizeof target);
            if (length < 0) return errno;
            if (length == 0) return ENOENT;
            if (static_cast<size_t>(length) == sizeof target) return ENAMETOOLONG;
            if (target[0] == '/') return EXDEV;
            todo.insert(0, std::string(target, static_cast<size_t>(length)));
            continue;
        }
        if (last) return OpenLast(at, name, flags, out);
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        held.push_back(std::move(item));
    }
    // The path ended on a directory (or "/", "." or ".."): it, again.
    return OpenLast(held.empty() ? dirFd : held.back().get(), ".", flags, out);
}

}  // namespace

int Openat2(int dirFd, const std::string& relative, int flags, uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = resolve;
    long fd = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fd = ::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) break;
    }
    return static_cast<int>(fd);
}

int OpenBeneath(int dirFd, const std::string& relative, int flags, const Confinement& rules,
                UniqueFd& out) {
    const std::string path = relative.empty() ? "." : relative;
    const int fd = Openat2(dirFd, path, flags, rules.resolve);
    if (fd >= 0) {
        out.reset(fd);
        return 0;
    }
    // ENOSYS: a kernel without openat2; EPERM: a seccomp policy that
    // refuses it, or the file system refusing these flags, which the walk
    // then meets the same way.
    if (errno != ENOSYS && errno != EPERM) return errno;
    const bool followLinks = rules.walkFollowsLinks && (rules.resolve & RESOLVE_NO_SYMLINKS) == 0;
    return Walk(dirFd, path, flags, followLinks, out);
}

}  // namespace orva
