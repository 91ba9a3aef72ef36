// Runs a command where some system calls are refused, as an older kernel
// (ENOSYS) or a container's seccomp policy (EPERM) refuses them:
//
//   refuse_syscalls ENOSYS|EPERM NAME[,NAME...] COMMAND [ARG...]
//
// e.g. "openat2,io_uring_setup" for a kernel before Linux 5.6, or
// "io_uring_setup" for a policy that forbids io_uring. The filter stays on
// across fork and exec, so it holds for everything the command starts.
// Exit 125 when the refusal cannot be put in force: a run that passes must
// have run without those calls.
#include <errno.h>
#include <seccomp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "ENOSYS") != 0 && std::strcmp(argv[1], "EPERM") != 0)) {
        std::fprintf(stderr, "usage: refuse_syscalls ENOSYS|EPERM NAME[,NAME...] COMMAND [ARG...]\n");
        return 125;
    }
    const int error = std::strcmp(argv[1], "ENOSYS") == 0 ? ENOSYS : EPERM;
    std::vector<int> calls;
    std::istringstream names(argv[2]);
    for (std::string name; std::getline(names, name, ',');) {
        const int call = seccomp_syscall_resolve_name(name.c_str());
        if (call == __NR_SCMP_ERROR) {
            std::fprintf(stderr, "refuse_syscalls: no system call %s\n", name.c_str());
            return 125;
        }
        calls.push_back(call);
    }
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    bool added = filter != nullptr;
    for (const int call : calls) {
        added = added &&
                seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<uint32_t>(error)), call, 0) == 0;
    }
    if (!added || seccomp_load(filter) != 0) {
        std::fprintf(stderr, "refuse_syscalls: cannot load the seccomp filter\n");
        return 125;
    }
    seccomp_release(filter);

    // Arguments no call accepts: served, each would fail with EFAULT or
    // EINVAL, never with the refusal's error.
    for (const int call : calls) {
        if (syscall(call, -1L, 0L, 0L, 0L, 0L) != -1 || errno != error) {
            std::fprintf(stderr, "refuse_syscalls: %s is still served\n", seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call));
            return 125;
        }
    }
    execvp(argv[3], argv + 3);
    std::fprintf(stderr, "refuse_syscalls: cannot run %s: %s\n", argv[3], std::strerror(errno));
    return 127;
}
