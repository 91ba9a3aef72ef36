// The front's sandbox: inside it, what serving HTTP needs still works
// (threads, sockets it has, memory, time) and nothing else does: no file
// is opened, no program run, no process made, no identity changed, no
// memory made executable. Opening a file is refused with EACCES; any other
// call it does not allow kills the process with SIGSYS, and in the trap
// mode the tests use it is named on stderr first. Each case runs in a
// child, which the filter stays with.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "server/sandbox.h"

namespace orva {
namespace {

struct Ended {
    int status = 0;   // wait status
    std::string err;  // what it wrote to stderr
};

// Runs `probe` in a child sandboxed with `end`; its exit code is probe's.
Ended InSandbox(SandboxEnd end, const std::function<int()>& probe) {
    int err[2];
    if (pipe(err) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        std::string error;
        if (!EnterFrontSandbox(end, error)) _exit(100);
        _exit(probe());
    }
    close(err[1]);
    Ended ended;
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(err[0], buffer, sizeof buffer)) > 0) ended.err.append(buffer, got);
    close(err[0]);
    waitpid(child, &ended.status, 0);
    return ended;
}

bool DiedOfSigsys(const Ended& ended) {
    return WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGSYS;
}

TEST(FrontSandboxTest, KillsForWhatServingHttpDoesNotNeedAndTheTrapNamesIt) {
    struct Case {
        const char* what;
        const char* call;  // as the trap names it
        std::function<void()> attempt;
    };
    const Case cases[] = {
        {"running a program", "execve",
         [] {
             char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
             execv("/bin/true", argv);
         }},
        {"making a process", "clone", [] { fork(); }},
        {"becoming root", "setuid", [] { (void)!setuid(0); }},
        {"making a socket", "socket", [] { socket(AF_INET, SOCK_STREAM, 0); }},
        {"mapping executable memory", "mmap",
         [] { mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
        {"making memory executable", "mprotect",
         [] {
             void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                               -1, 0);
             if (page != MAP_FAILED) mprotect(page, 4096, PROT_READ | PROT_EXEC);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto attempt = [&c] {
            c.attempt();
            return 1;  // not stopped
        };
        const Ended killed = InSandbox(SandboxEnd::Kill, attempt);
        EXPECT_TRUE(DiedOfSigsys(killed)) << killed.status << " " << killed.err;
        EXPECT_EQ(killed.err, "");
        const Ended trapped = InSandbox(SandboxEnd::Trap, attempt);
        EXPECT_TRUE(DiedOfSigsys(trapped)) << trapped.status << " " << trapped.err;
        EXPECT_EQ(trapped.err,
                  std::string("orva: the front's sandbox refused the system call ") + c.call +
                      "\n");
    }
}

// What the C library tries on its own and does without (the local time
// zone, malloc's look at the overcommit setting) is refused, not fatal.
TEST(FrontSandboxTest, RefusesOpeningAFileWithEaccesInEitherMode) {
    for (const SandboxEnd end : {SandboxEnd::Kill, SandboxEnd::Trap}) {
        const Ended ended = InSandbox(end, [] {
            const bool read = open("/etc/hostname", O_RDONLY) < 0 && errno == EACCES;
            const bool made = open("/tmp/x", O_WRONLY | O_CREAT, 0600) < 0 && errno == EACCES;
            return read && made ? 0 : 1;
        });
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
            << ended.status << " " << ended.err;
    }
}

TEST(FrontSandboxTest, LetsThreadsSocketsMemoryAndTimeBe) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    for (const SandboxEnd end : {SandboxEnd::Kill, SandboxEnd::Trap}) {
        const Ended ended = InSandbox(end, [&pair] {
            std::string text(1 << 20, 'x');  // memory
            void* page =
                mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            const bool mapped = page != MAP_FAILED && mprotect(page, 4096, PROT_READ) == 0;
            bool sent = false;
            std::thread writer([&] { sent = write(pair[0], "ping", 4) == 4; });
            writer.join();
            char got[4];
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const bool time = std::chrono::steady_clock::now() > start;
            return mapped && sent && read(pair[1], got, 4) == 4 && time && text.size() == 1 << 20
                       ? 0
                       : 1;
        });
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
            << ended.status << " " << ended.err;
    }
    close(pair[0]);
    close(pair[1]);
}

TEST(FrontSandboxTest, TheTrapIsChosenByTheEnvironment) {
    struct Case {
        const char* value;  // null: unset
        SandboxEnd end;
    };
    const Case cases[] = {
        {nullptr, SandboxEnd::Kill},
        {"0", SandboxEnd::Kill},
        {"1", SandboxEnd::Trap},
    };
    const char* before = std::getenv("ORVA_SANDBOX_TRAP");
    const std::string saved = before != nullptr ? before : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        if (c.value != nullptr) {
            setenv("ORVA_SANDBOX_TRAP", c.value, 1);
        } else {
            unsetenv("ORVA_SANDBOX_TRAP");
        }
        EXPECT_EQ(SandboxEndFromEnvironment(), c.end);
    }
    if (before != nullptr) {
        setenv("ORVA_SANDBOX_TRAP", saved.c_str(), 1);
    } else {
        unsetenv("ORVA_SANDBOX_TRAP");
    }
}

}  // namespace
}  // namespace orva
