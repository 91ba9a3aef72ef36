// Opening a path below a directory and never out of it, for the probes of
// "history": a link a user plants in a share, or in a snapshot's copy of
// it, must not let the API report on files elsewhere on the system.
#pragma once

#include <linux/openat2.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace Quillbay {

// A descriptor closed when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The lookup rules every probe of a copy uses, as openat2(2) takes them:
// links followed the way stat(2) does, but none absolute, no "..", link or
// /proc magic link leading out of the directory the lookup starts from.
constexpr uint64_t kResolveBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// Opens `relative` below the directory `dirfd` as an O_PATH descriptor
// (`flags` adds O_DIRECTORY or the like) under those rules; -1 with errno
// set when it cannot. Where the kernel has no openat2 or refuses it, a
// walk one name at a time keeps the same rules.
int OpenBeneath(int dirfd, const char* relative, uint64_t flags);

// stat(2) of the item at `relative` below the directory `root`. `relative`
// is empty for the root itself and otherwise begins with "/".
bool StatBeneath(int root, const std::string& relative, struct stat64& st);

// `relative` without its leading "/"s: what a lookup below the root is
// given; empty for the root itself.
const char* BelowRoot(const std::string& relative);

}  // namespace Quillbay
