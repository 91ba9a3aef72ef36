/*
 * Wraps the raw openat2 system call in a retry loop.
 */
#include "common/openat2.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace orva {

int Openat2(int dirFd, const std::string& relative, int flags, uint64_t resolve) {
    // Zeroed, so mode stays 0: the kernel answers EINVAL to a nonzero mode when the flags create
    // no file.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = resolve;
    long fd;
    do {
        fd = syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    return static_cast<int>(fd);
}

}  // namespace orva
