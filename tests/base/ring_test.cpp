// The floor's ring: made at first use where the kernel allows one, none
// where it refuses (the same tests run under refuse_syscalls), made anew
// once given up, and a ring of its own in every child forked after it was
// made, so that parent and children never submit into one queue.
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/ring.h"

namespace orva::testing {
namespace {

// Whether the kernel refuses rings to this process (io_uring_setup fails
// with ENOSYS or EPERM rather than for its bad arguments).
bool RingsRefused() {
    const long made = syscall(__NR_io_uring_setup, 0, nullptr);
    return made < 0 && (errno == ENOSYS || errno == EPERM);
}

// `count` no-ops through the ring, each answered once with its own tag.
bool AllAnswered(io_uring* ring, unsigned count) {
    std::vector<int> answers(count, 0);
    for (unsigned i = 0; i < count; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(ring);
        if (sqe == nullptr) return false;
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data64(sqe, i);
    }
    if (io_uring_submit_and_wait(ring, count) != static_cast<int>(count)) return false;
    for (unsigned seen = 0; seen < count; ++seen) {
        io_uring_cqe* cqe;
        if (io_uring_wait_cqe(ring, &cqe) != 0) return false;
        if (cqe->res != 0 || cqe->user_data >= count) return false;
        ++answers[cqe->user_data];
        io_uring_cqe_seen(ring, cqe);
    }
    for (const int answer : answers) {
        if (answer != 1) return false;
    }
    return true;
}

TEST(LookupRingTest, MadeAtFirstUseAndAnewOnceGivenUp) {
    LookupRing ring(8);
    EXPECT_FALSE(ring.made());
    if (RingsRefused()) {
        EXPECT_EQ(ring.Get(), nullptr);
        EXPECT_EQ(ring.Get(), nullptr) << "asked again after a refusal for good";
        EXPECT_FALSE(ring.made());
        return;
    }
    io_uring* first = ring.Get();
    ASSERT_NE(first, nullptr) << "no io_uring here";
    EXPECT_EQ(ring.Get(), first) << "kept from call to call";
    EXPECT_TRUE(AllAnswered(first, 8));
    ring.GiveUp();
    EXPECT_FALSE(ring.made());
    io_uring* again = ring.Get();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(AllAnswered(again, 8));
}

// Children forked once the ring is made submit through rings of their own,
// all at once: sharing the parent's, they would corrupt each other's queue
// (a lost or doubled answer, or a wait for ever). The parent's ring serves
// on.
TEST(LookupRingTest, ChildrenForkedAfterTheRingIsMadeSubmitThroughTheirOwn) {
    if (RingsRefused()) GTEST_SKIP() << "no rings in this process";
    thread_local LookupRing ring(64);
    ASSERT_NE(ring.Get(), nullptr);
    ASSERT_TRUE(AllAnswered(ring.Get(), 64));
    std::vector<pid_t> children;
    for (int child = 0; child < 4; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            alarm(30);  // a queue gone wrong waits for ever
            for (int round = 0; round < 200; ++round) {
                io_uring* own = ring.Get();
                if (own == nullptr || !AllAnswered(own, 64)) _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child " << pid << ": status " << status;
    }
    alarm(30);
    EXPECT_TRUE(AllAnswered(ring.Get(), 64));
    alarm(0);
}

}  // namespace
}  // namespace orva::testing
