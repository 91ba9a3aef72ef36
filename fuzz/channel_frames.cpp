// What a peer process may write on a channel: the bytes go into one end of
// a socketpair, the other end reads them as the daemon does (Fill, then
// Next until a frame is missing or the form is broken), and every decoder
// of server/protocol.h is tried on every frame. A decoder must refuse any
// frame of another type than its own.
//
// The first byte is not written: its low two bits say how many descriptors
// (of /dev/null) go with the first byte of the rest, so that the frames
// that carry one (AddWorker, WorkerSetup, a download's Answer) are reached.
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "server/channel.h"
#include "server/protocol.h"

namespace {

using orva::Frame;
using orva::MessageType;
using orva::UniqueFd;

void Check(bool holds) {
    if (!holds) std::abort();
}

// A decoder takes the tail and the descriptor out of the frame it reads,
// so each one gets a copy of its own.
Frame Copy(const Frame& frame) {
    Frame copy;
    copy.type = frame.type;
    copy.header = frame.header;
    copy.tail = frame.tail;
    if (frame.fd.valid()) copy.fd = UniqueFd(fcntl(frame.fd.get(), F_DUPFD_CLOEXEC, 0));
    return copy;
}

template <typename Message>
void Try(const Frame& frame, MessageType type) {
    Frame copy = Copy(frame);
    Message message;
    if (orva::Decode(copy, message)) Check(frame.type == static_cast<std::uint8_t>(type));
}

void DecodeAll(const Frame& frame) {
    Try<orva::FrontSetup>(frame, MessageType::FrontSetup);
    Try<orva::Ready>(frame, MessageType::Ready);
    Try<orva::Login>(frame, MessageType::Login);
    Try<orva::LoginReply>(frame, MessageType::LoginReply);
    Try<orva::Logout>(frame, MessageType::Logout);
    Try<orva::LogoutReply>(frame, MessageType::LogoutReply);
    Try<orva::AddWorker>(frame, MessageType::AddWorker);
    Try<orva::RetireWorker>(frame, MessageType::RetireWorker);
    Try<orva::Overdue>(frame, MessageType::Overdue);
    Try<orva::Stop>(frame, MessageType::Stop);
    Try<orva::WorkerSetup>(frame, MessageType::WorkerSetup);
    Try<orva::Job>(frame, MessageType::Job);
    Try<orva::Answer>(frame, MessageType::Answer);
    Try<orva::StreamEnd>(frame, MessageType::StreamEnd);
    Try<orva::WebFolder>(frame, MessageType::WebFolder);
    Try<orva::Listener>(frame, MessageType::Listener);
}

// Reads the frames the channel holds; false once the peer broke the form,
// after which the daemon drops the channel and reads no more.
bool Drain(orva::Channel& channel) {
    Frame frame;
    bool broken = false;
    while (channel.Next(frame, broken)) DecodeAll(frame);
    return !broken;
}

// Sends the first byte of `data` with `count` descriptors attached.
bool SendWithDescriptors(int fd, const std::uint8_t* data, int count) {
    UniqueFd passed[3];
    int numbers[3];
    for (int i = 0; i < count; ++i) {
        passed[i] = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!passed[i].valid()) return false;
        numbers[i] = passed[i].get();
    }
    msghdr message{};
    iovec first{const_cast<std::uint8_t*>(data), 1};
    message.msg_iov = &first;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof numbers)];
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
    std::memcpy(CMSG_DATA(header), numbers, sizeof(int) * static_cast<std::size_t>(count));
    // The receiver holds its own copies once this returns.
    return sendmsg(fd, &message, MSG_NOSIGNAL) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int descriptors = data[0] & 3;
    ++data;
    --size;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    orva::Channel channel{UniqueFd(ends[0])};
    UniqueFd writer(ends[1]);

    std::size_t sent = 0;
    if (descriptors > 0 && size > 0) {
        if (!SendWithDescriptors(writer.get(), data, descriptors)) std::abort();
        sent = 1;
    }
    bool reading = true;
    while (reading && sent < size) {
        const ssize_t wrote =
            send(writer.get(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
        } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full: read what is there, as the event loop would.
            reading = channel.Fill() == orva::Channel::Io::Again && Drain(channel);
        } else if (wrote < 0 && errno != EINTR) {
            std::abort();
        }
    }
    writer.reset();
    while (reading) {
        const orva::Channel::Io io = channel.Fill();
        reading = Drain(channel) && io == orva::Channel::Io::Again;
    }
    return 0;
}
