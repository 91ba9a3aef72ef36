// Runs a command where openat2(2) is refused, as a kernel before Linux 5.6
// (ENOSYS) or a container's seccomp policy (EPERM) refuses it:
//
//   without_openat2 ENOSYS|EPERM COMMAND [ARG...]
//
// The filter stays on across fork and exec, so it holds for everything the
// command starts. Exit 125 when the refusal cannot be put in force: a run
// that passes must have run without openat2.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "ENOSYS") != 0 && std::strcmp(argv[1], "EPERM") != 0)) {
        std::fprintf(stderr, "usage: without_openat2 ENOSYS|EPERM COMMAND [ARG...]\n");
        return 125;
    }
    const int error = std::strcmp(argv[1], "ENOSYS") == 0 ? ENOSYS : EPERM;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr ||
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<uint32_t>(error)), SCMP_SYS(openat2),
                         0) != 0 ||
        seccomp_load(filter) != 0) {
        std::fprintf(stderr, "without_openat2: cannot load the seccomp filter\n");
        return 125;
    }
    seccomp_release(filter);

    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_CLOEXEC;
    if (syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) != -1 || errno != error) {
        std::fprintf(stderr, "without_openat2: openat2 is still served\n");
        return 125;
    }
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "without_openat2: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
