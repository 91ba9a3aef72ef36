// What the daemon tells systemd (Type=notify) through $NOTIFY_SOCKET, read
// here from a datagram socket of the test's own as systemd would: ready
// once it serves, reloading and ready again around a SIGHUP, stopping at
// SIGTERM; and the master alone says it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon_fixture.h"
#include "scratch.h"

namespace orva::testing {
namespace {

class SystemdNotifyTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(folder_.ok());
        socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socket_, 0);
        path_ = folder_ / "notify";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path_.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path_.c_str(), path_.size());
        ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Passed on to `orva serve` by the fixture's environment.
        setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }

    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        if (socket_ >= 0) close(socket_);
        DaemonTest::TearDown();
    }

    // The next message and the pid that sent it; "" when none comes in
    // `seconds`.
    std::string Next(pid_t& sender, double seconds = 10) {
        pollfd ready = {socket_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(seconds * 1000)) != 1) return "";
        char buffer[512];
        char control[CMSG_SPACE(sizeof(ucred))];
        iovec part = {buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(socket_, &message, 0);
        if (got < 0) return "";
        sender = -1;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials;
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                sender = credentials.pid;
            }
        }
        return std::string(buffer, static_cast<size_t>(got));
    }

    void ReceiveCredentials() {
        const int on = 1;
        ASSERT_EQ(setsockopt(socket_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    }

    ScratchDir folder_;
    std::string path_;
    int socket_ = -1;
};

TEST_F(SystemdNotifyTest, TheMasterSaysReadyOnceItServesThenReloadingAndStopping) {
    ReceiveCredentials();
    Daemon* daemon = StartDaemon(Json::Value(Json::objectValue));
    ASSERT_NE(daemon, nullptr);
    pid_t sender = 0;
    EXPECT_EQ(Next(sender), "READY=1");
    EXPECT_EQ(sender, daemon->pid);

    ASSERT_EQ(kill(daemon->pid, SIGHUP), 0);
    EXPECT_EQ(Next(sender), "RELOADING=1");
    EXPECT_EQ(Next(sender), "READY=1");
    EXPECT_EQ(sender, daemon->pid);

    StopDaemon(*daemon);
    EXPECT_EQ(Next(sender), "STOPPING=1");
    EXPECT_EQ(sender, daemon->pid);
    EXPECT_EQ(Next(sender, 0.5), "") << "nothing more after the stop";
}

}  // namespace
}  // namespace orva::testing
