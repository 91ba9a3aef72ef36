#include <quillbay/beneath.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

namespace Quillbay {

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) close(fd_);
}

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

int Fail(int error) {
    errno = error;
    return -1;
}

// OpenBeneath for a kernel without openat2 (before Linux 5.6), or a
// container whose seccomp policy refuses it: the same rules, kept by
// walking one component at a time. Each step opens a single name with
// O_NOFOLLOW below a directory the walk holds open, so no name is ever
// resolved by the kernel past a link; a link's text is read and walked in
// its place, refused when absolute; ".." goes back to the directory held
// one level up and is refused at the top. No path outside the tree is
// ever looked up. What the kernel's own check adds is the case of a
// directory moved out of the tree while the walk is inside it, which only
// someone allowed to write in both places can bring about: that is why the
// walk is the fallback and not the rule.
int WalkBeneath(int dirfd, const std::string& relative, uint64_t flags) {
    std::vector<UniqueFd> held;  // the directories below dirfd, in order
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
        todo.erase(0, end == std::string::npos ? todo.size() : end);
        if (name == ".") continue;
        if (name == "..") {
            if (held.empty()) return Fail(EXDEV);
            held.pop_back();
            continue;
        }
        const int at = held.empty() ? dirfd : held.back().get();
        UniqueFd item(
            openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat64 st;
        if (!item.valid() || fstat64(item.get(), &st) != 0) return -1;
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return Fail(ELOOP);
            char target[PATH_MAX];
            const ssize_t length =
                readlinkat(item.get(), "", target, sizeof target);
            if (length < 0) return -1;
            if (length == 0) return Fail(ENOENT);
            if (static_cast<size_t>(length) == sizeof target) {
                return Fail(ENAMETOOLONG);
            }
            if (target[0] == '/') return Fail(EXDEV);
            todo.insert(0, std::string(target, static_cast<size_t>(length)));
            continue;
        }
        if (!last || (flags & O_DIRECTORY) != 0) {
            if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
        }
        held.push_back(std::move(item));
    }
    if (held.empty()) return fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    return held.back().release();
}

}  // namespace

int OpenBeneath(int dirfd, const char* relative, uint64_t flags) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = flags | O_PATH | O_CLOEXEC;
    how.resolve = kResolveBeneath;
    // EAGAIN: a concurrent rename raced a ".." check; the kernel asks us to
    // retry. A bounded number of tries keeps a hostile renamer from holding
    // the request forever.
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const long fd = syscall(SYS_openat2, dirfd, relative, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // ENOSYS: a kernel without openat2; EPERM: a seccomp policy that
        // refuses it (a lookup itself fails with EACCES, and whatever else
        // refused it would refuse the walk's own lookups too).
        if (errno == ENOSYS || errno == EPERM) {
            return WalkBeneath(dirfd, relative, flags);
        }
        if (errno != EAGAIN) return -1;
    }
    return -1;
}

const char* BelowRoot(const std::string& relative) {
    const size_t start = relative.find_first_not_of('/');
    return start == std::string::npos ? "" : relative.c_str() + start;
}

bool StatBeneath(int root, const std::string& relative, struct stat64& st) {
    const char* below = BelowRoot(relative);
    if (*below == '\0') return fstat64(root, &st) == 0;
    const UniqueFd item(OpenBeneath(root, below, 0));
    return item.valid() && fstat64(item.get(), &st) == 0;
}

}  // namespace Quillbay
