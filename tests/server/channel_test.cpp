// The channel between the daemon's processes: frames come out as they went
// in, a tail of any size and a descriptor cross with them, and whatever a
// broken peer sends is refused, never half-read.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "server/channel.h"

namespace orva {
namespace {

// A connected pair of Unix stream sockets with a Channel on each end, made anew for every test.
// Both ends live in this process, so a test plays both peers.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        raw_ = pair[0];
        sender_ = std::make_unique<Channel>(UniqueFd(pair[0]));
        receiver_ = std::make_unique<Channel>(UniqueFd(pair[1]));
    }

    // Bytes by hand, written past the sending channel.
    void Raw(const std::string& bytes) {
        ASSERT_EQ(write(raw_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The sending channel's own descriptor number, only borrowed: sender_ owns it, so Raw() works
    // only while sender_ exists.
    int raw_ = -1;
    std::unique_ptr<Channel> sender_;
    std::unique_ptr<Channel> receiver_;
};

// The 14 bytes ahead of a frame's header: the header's length in 4 bytes and the tail's in 8, both
// big-endian, then type and flags. Fixed(2, 4, 1, 0) gives 00 00 00 02, seven zero bytes and 04,
// then 01 and 00.
std::string Fixed(uint32_t header, uint64_t tail, uint8_t type, uint8_t flags) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += static_cast<char>((header >> shift) & 0xff);
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((tail >> shift) & 0xff);
    bytes += static_cast<char>(type);
    bytes += static_cast<char>(flags);
    return bytes;
}

TEST_F(ChannelTest, FramesComeOutAsTheyWentIn) {
    // The explicit length keeps the NULs; without it the string would end after the "t".
    const std::string header("t\0\0\0\5alice\xff\n\"", 13);
    sender_->Queue(3, header);
    sender_->Queue(13, "", std::string("{\"code\":0}\0raw", 14));
    ASSERT_TRUE(sender_->FlushAll());
    Frame frame;
    ASSERT_TRUE(receiver_->Await(frame));
    EXPECT_EQ(frame.type, 3);
    EXPECT_EQ(frame.header, header);
    EXPECT_EQ(frame.tail, "");
    EXPECT_FALSE(frame.fd.valid());
    ASSERT_TRUE(receiver_->Await(frame));
    EXPECT_EQ(frame.type, 13);
    EXPECT_EQ(frame.header, "");
    EXPECT_EQ(frame.tail, std::string("{\"code\":0}\0raw", 14));
}

// An answer far larger than a socket's buffer, written and read at once
// by both ends as an event loop would.
TEST_F(ChannelTest, ATailOfManyMegabytesCrossesWhole) {
    std::string big(24 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    sender_->Queue(13, "", big);
    std::thread writer([this] { EXPECT_TRUE(sender_->FlushAll()); });
    Frame frame;
    ASSERT_TRUE(receiver_->Await(frame));
    writer.join();
    EXPECT_EQ(frame.tail.size(), big.size());
    // Not EXPECT_EQ, which would print both 24 MiB strings on a failure.
    EXPECT_TRUE(frame.tail == big);
}

TEST_F(ChannelTest, ADescriptorCrossesWithItsFrame) {
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    UniqueFd readEnd(pipefd[0]);
    UniqueFd writeEnd(pipefd[1]);
    // The frames without a descriptor on either side show that it arrives with its own frame,
    // neither early nor late.
    sender_->Queue(1, "");
    sender_->Queue(7, "", "", std::move(readEnd));
    sender_->Queue(1, "");
    ASSERT_TRUE(sender_->FlushAll());
    ASSERT_EQ(write(writeEnd.get(), "x", 1), 1);
    Frame frame;
    ASSERT_TRUE(receiver_->Await(frame));
    EXPECT_FALSE(frame.fd.valid());
    ASSERT_TRUE(receiver_->Await(frame));
    ASSERT_TRUE(frame.fd.valid());
    char byte = 0;
    EXPECT_EQ(read(frame.fd.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    // Close-on-exec belongs to a descriptor, not to the open pipe, so the flag given to pipe2()
    // does not cross; the receiving end has to set it.
    EXPECT_NE(fcntl(frame.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(receiver_->Await(frame));
    EXPECT_FALSE(frame.fd.valid());
}

TEST_F(ChannelTest, BrokenFramesAreRefused) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The sender stays open after these bytes, so a refusal cannot come from the end of the
    // stream.
    const Case cases[] = {
        {"header too long", Fixed(kMaxFrameHeader + 1, 0, 1, 0)},
        {"tail past the bound", Fixed(2, 64 * 1024 * 1024 + 1, 1, 0) + "{}"},
        {"unknown flag", Fixed(2, 0, 1, 2) + "{}"},
        {"a descriptor announced but not sent", Fixed(2, 0, 1, 1) + "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pair for each case: bytes left over from one must not be read as the start of the
        // next.
        SetUp();
        Raw(c.bytes);
        Frame frame;
        EXPECT_FALSE(receiver_->Await(frame));
    }
}

TEST_F(ChannelTest, AFrameCutShortByTheEndIsNotHalfRead) {
    // Promises a 2-byte header and a 4-byte tail, but only 2 bytes of the tail come before the
    // close.
    Raw(Fixed(2, 4, 1, 0) + "{}ab");
    sender_.reset();
    Frame frame;
    EXPECT_FALSE(receiver_->Await(frame));
}

}  // namespace
}  // namespace orva
