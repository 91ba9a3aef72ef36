#include "server/sandbox.h"

#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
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
    // memory (mmap and mprotect below, never executable)
    "brk",
    "munmap",
    "mremap",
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
    // TLS: OpenSSL's random generator seeds and reseeds from it, for
    // each handshake's random and ephemeral keys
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

// The names of the calls by number, for the trap's handler, which may
// not allocate: looked up before the filter is in place.
constexpr int kNamedCalls = 512;
const char* gCallNames[kNamedCalls];

void WriteText(const char* text) { (void)!write(STDERR_FILENO, text, strlen(text)); }

// Names the call on stderr, as a log line, and dies of SIGSYS: the same
// end as without the trap. Only async-signal-safe calls that the filter
// allows.
void NameRefusedCall(int, siginfo_t* info, void*) {
    WriteText("orva: the front's sandbox refused the system call ");
    const int number = info->si_syscall;
    if (number >= 0 && number < kNamedCalls && gCallNames[number] != nullptr) {
        WriteText(gCallNames[number]);
    } else {
        char digits[16];
        int at = sizeof digits;
        digits[--at] = '\0';
        unsigned left = static_cast<unsigned>(number);
        do {
            digits[--at] = static_cast<char>('0' + left % 10);
            left /= 10;
        } while (left != 0 && at > 1);
        WriteText("number ");
        WriteText(digits + at);
    }
    WriteText("\n");
    signal(SIGSYS, SIG_DFL);
    // Blocked while this handler runs: delivered, and fatal, once it returns.
    raise(SIGSYS);
}

bool InstallTrap(std::string& error) {
    for (int number = 0; number < kNamedCalls; ++number) {
        // Kept for the life of the process: the handler may need any.
        gCallNames[number] = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number);
    }
    struct sigaction action {};
    action.sa_sigaction = NameRefusedCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0) {
        error = std::string("cannot set the sandbox's SIGSYS handler: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Opening a file is refused with EACCES, not fatally, as OpenSSH's filter
// does: the C library tries a few files of its own on the way and does
// without them (strftime the local time zone, /etc/localtime, though
// every time the front writes is in UTC; malloc
// /proc/sys/vm/overcommit_memory when a thread first gives memory back).
constexpr const char* kRefusedQuietly[] = {"open", "openat"};

}  // namespace

SandboxEnd SandboxEndFromEnvironment() {
    const char* trap = std::getenv("ORVA_SANDBOX_TRAP");
    return trap != nullptr && std::strcmp(trap, "1") == 0 ? SandboxEnd::Trap : SandboxEnd::Kill;
}

bool EnterFrontSandbox(SandboxEnd end, std::string& error) {
    if (end == SandboxEnd::Trap && !InstallTrap(error)) return false;
    scmp_filter_ctx filter =
        seccomp_init(end == SandboxEnd::Trap ? SCMP_ACT_TRAP : SCMP_ACT_KILL_PROCESS);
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
    for (const char* name : kRefusedQuietly) {
        const int number = seccomp_syscall_resolve_name(name);
        if (number == __NR_SCMP_ERROR) continue;
        if (failed == 0) failed = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), number, 0);
    }
    // ioctl for one request only: Asio sets a socket non-blocking with
    // FIONBIO.
    if (failed == 0) {
        failed = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                                  SCMP_A1(SCMP_CMP_EQ, FIONBIO));
    }
    // Memory, but no code: nothing the front maps or protects may be
    // executed, so that no bytes from the network can be made to run.
    for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
        if (failed == 0) {
            failed = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                                      SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
        }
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
