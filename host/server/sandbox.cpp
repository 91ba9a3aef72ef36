#include "server/sandbox.h"

#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>

#include <cstring>

namespace orva {

namespace {

// What the front calls once serving, by name: the event loop and its
// timers and wake-ups, sockets, memory, time, threads, signals, and the
// writing of its log lines. Names this libseccomp does not know on this
// architecture are skipped.
constexpr const char* kAllowed[] = {
    // sockets and the event loop
    "accept4",
    "accept",
    "recvfrom",
    "recvmsg",
    "sendto",
    "sendmsg",
    "read",
    "readv",
    "write",
    "writev",
    "close",
    "shutdown",
    "setsockopt",
    "getsockopt",
    "getsockname",
    "getpeername",
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "epoll_pwait",
    "eventfd2",
    "timerfd_create",
    "timerfd_settime",
    "timerfd_gettime",
    "poll",
    "ppoll",
    "fcntl",
    "dup",
    "sendfile",
    // a download over TLS: the file read a piece at a time to be encrypted
    "pread64",
    // memory
    "brk",
    "mmap",
    "munmap",
    "mremap",
    "mprotect",
    "madvise",
    // time
    "clock_gettime",
    "clock_nanosleep",
    "nanosleep",
    "gettimeofday",
    // threads and signals
    "futex",
    "set_robust_list",
    "rseq",
    "sched_yield",
    "sched_getaffinity",
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "sigaltstack",
    "restart_syscall",
    "getpid",
    "gettid",
    "tgkill",
    "exit",
    "exit_group",
    // the page's nonce
    "getrandom",
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    // The sanitizers' own runtime, in the test build only: it reads its
    // executable's name, and tests memory through a pipe.
    "readlink",
    "readlinkat",
    "pipe2",
    "pipe",
    "prlimit64",
    "getrlimit",
    "sched_getaffinity",
#endif
};

}  // namespace

bool EnterFrontSandbox(std::string& error) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EACCES));
    if (filter == nullptr) {
        error = "cannot make the front's seccomp filter";
        return false;
    }
    int failed = 0;
    for (const char* name : kAllowed) {
        const int number = seccomp_syscall_resolve_name(name);
        if (number == __NR_SCMP_ERROR) continue;
        if (failed == 0) failed = seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0);
    }
    // ioctl for one request only: Asio sets a socket non-blocking with
    // FIONBIO.
    if (failed == 0) {
        failed = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                                  SCMP_A1(SCMP_CMP_EQ, FIONBIO));
    }
    // Threads, but no process: clone only with CLONE_THREAD. clone3 takes
    // its flags in memory a filter cannot read, so it answers ENOSYS, and
    // the C library falls back to clone.
    if (failed == 0) {
        failed = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                  SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    }
    if (failed == 0) failed = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    if (failed == 0) failed = seccomp_load(filter);
    seccomp_release(filter);
    if (failed != 0) {
        error = std::string("cannot install the front's seccomp filter: ") + std::strerror(-failed);
        return false;
    }
    return true;
}

}  // namespace orva
