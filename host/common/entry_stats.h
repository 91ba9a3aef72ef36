// The type and inode number of many entries of one directory, as
// fstatat(AT_SYMLINK_NOFOLLOW) gives them, looked up many at a time.
//
// A directory of thousands of entries that the kernel no longer has in its
// caches costs one wait for the disk per entry when they are looked up one
// after another. Through io_uring (64 opens in flight) the kernel
// overlaps those waits on workers of its own, each lookup with the
// credentials of the thread that submitted it, and every lookup is
// answered before the call returns. Where the kernel has no io_uring or
// refuses it (a seccomp policy, as "io_uring": false puts on; the
// io_uring_disabled setting), they run one after another, with the same
// answers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orva {

struct EntryStat {
    int error = 0;  // 0, or the errno value fstatat would give
    mode_t mode = 0;
    ino_t ino = 0;
};

// One result per name of `names`, in their order, each name an entry of
// the open directory `dirFd`.
std::vector<EntryStat> StatEntries(int dirFd, const std::vector<std::string>& names);

}  // namespace orva
