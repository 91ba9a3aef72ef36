// The front's sandbox: inside it, what serving HTTP needs still works
// (threads, sockets it has, memory, time) and nothing else does: no file
// is opened, no program run, no process made, no identity changed. Each
// case runs in a child, which the filter stays with.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "server/sandbox.h"

namespace orva {
namespace {

// Runs `probe` in a sandboxed child; its exit status.
int InSandbox(const std::function<int()>& probe) {
    const pid_t child = fork();
    if (child == 0) {
        std::string error;
        if (!EnterFrontSandbox(error)) _exit(100);
        _exit(probe());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

TEST(FrontSandboxTest, RefusesWhatServingHttpDoesNotNeed) {
    struct Case {
        const char* what;
        std::function<bool()> refused;
    };
    const Case cases[] = {
        {"opening a file", [] { return open("/etc/hostname", O_RDONLY) < 0 && errno == EACCES; }},
        {"making a file", [] { return open("/tmp/x", O_WRONLY | O_CREAT, 0600) < 0; }},
        {"running a program",
         [] {
             char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
             return execv("/bin/true", argv) < 0 && errno == EACCES;
         }},
        {"making a process", [] { return fork() < 0; }},
        {"becoming root", [] { return setuid(0) < 0 && errno == EACCES; }},
        {"making a socket", [] { return socket(AF_INET, SOCK_STREAM, 0) < 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(InSandbox([&c] { return c.refused() ? 0 : 1; }), 0);
    }
}

TEST(FrontSandboxTest, LetsThreadsSocketsMemoryAndTimeBe) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(InSandbox([&pair] {
                  std::string text(1 << 20, 'x');  // memory
                  bool sent = false;
                  std::thread writer([&] { sent = write(pair[0], "ping", 4) == 4; });
                  writer.join();
                  char got[4];
                  const auto start = std::chrono::steady_clock::now();
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  const bool time = std::chrono::steady_clock::now() > start;
                  return sent && read(pair[1], got, 4) == 4 && time && text.size() == 1 << 20 ? 0
                                                                                           : 1;
              }),
              0);
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
}  // namespace orva
