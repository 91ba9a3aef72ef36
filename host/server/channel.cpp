#include "server/channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/wipe.h"

namespace orva {

namespace {

constexpr size_t kFixed = 4 + 8 + 1 + 1;
constexpr uint8_t kCarriesFd = 1;
constexpr size_t kReadChunk = 64 * 1024;
// Descriptors one read may bring: frames carry one each, and a read may
// take several frames.
constexpr size_t kFdsPerRead = 16;

void PutNumber(std::string& out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xff);
    }
}

uint64_t GetNumber(const char* in, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

// Appends to `buffer` without leaving a copy of what it held in freed
// memory: a buffer that must grow is moved into new storage by hand, and
// the old storage wiped.
void AppendWiped(std::string& buffer, const char* bytes, size_t size) {
    if (buffer.size() + size > buffer.capacity()) {
        std::string larger;
        larger.reserve(std::max(buffer.capacity() * 2, buffer.size() + size));
        larger.assign(buffer);
        Wipe(buffer);
        buffer.swap(larger);
    }
    buffer.append(bytes, size);
}

// Drops the first `count` bytes of `buffer`, and wipes the bytes past its
// new end that moving the rest down left behind.
void DropWiped(std::string& buffer, size_t count) {
    const size_t rest = buffer.size() - count;
    std::memmove(buffer.data(), buffer.data() + count, rest);
    WipeBytes(buffer.data() + rest, buffer.size() - rest);
    buffer.resize(rest);
}

bool Wait(int fd, short events) {
    pollfd entry{fd, events, 0};
    while (poll(&entry, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

// The socket is left as it came (blocking, from socketpair(2)); each call
// that must not wait says so itself (MSG_DONTWAIT), so that Await can wait
// in its read.
Channel::Channel(UniqueFd fd, size_t maxTail) : fd_(std::move(fd)), maxTail_(maxTail) {}

void Channel::Queue(uint8_t type, std::string_view header, std::string tail, UniqueFd pass) {
    Outgoing frame;
    frame.head.reserve(kFixed + header.size());
    PutNumber(frame.head, header.size(), 4);
    PutNumber(frame.head, tail.size(), 8);
    frame.head += static_cast<char>(type);
    frame.head += static_cast<char>(pass.valid() ? kCarriesFd : 0);
    frame.head += header;
    // Taken over, not copied: a secret's storage stays the one it came in.
    frame.tail = std::move(tail);
    frame.pass = std::move(pass);
    out_.push_back(std::move(frame));
}

Channel::Io Channel::Flush() {
    while (!out_.empty()) {
        Outgoing& frame = out_.front();
        msghdr message{};
        const size_t headLeft = frame.sent < frame.head.size() ? frame.head.size() - frame.sent : 0;
        const size_t tailSent = frame.sent - (frame.head.size() - headLeft);
        iovec data[2] = {{frame.head.data() + frame.head.size() - headLeft, headLeft},
                         {frame.tail.data() + tailSent, frame.tail.size() - tailSent}};
        message.msg_iov = headLeft > 0 ? data : data + 1;
        message.msg_iovlen = headLeft > 0 ? 2 : 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (frame.pass.valid() && frame.sent == 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            const int passed = frame.pass.get();
            std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
        }
        // MSG_NOSIGNAL: a peer that went away is an error, not SIGPIPE.
        const ssize_t sent = sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::Again;
            return Io::Broken;
        }
        // The descriptor went with the first byte; the peer holds it now.
        if (sent > 0) frame.pass.reset();
        frame.sent += static_cast<size_t>(sent);
        if (frame.sent == frame.head.size() + frame.tail.size()) {
            // The tail may be a password, a key or a session id.
            Wipe(frame.tail);
            out_.pop_front();
        }
    }
    return Io::Done;
}

Channel::Io Channel::Fill() { return Read(false); }

Channel::Io Channel::Read(bool wait) {
    for (;;) {
        // What was read is dropped once half the buffer is spent on it.
        if (inStart_ > 0 && inStart_ * 2 >= in_.size()) {
            DropWiped(in_, inStart_);
            inStart_ = 0;
        }
        // Read into a chunk kept for the thread, and only what came is
        // appended: growing the buffer by a chunk would clear 64 KiB on
        // every read.
        thread_local char chunk[kReadChunk];
        msghdr message{};
        iovec data{chunk, kReadChunk};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFdsPerRead)];
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got =
            recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
        // Only the first read waits: what follows it is what has come.
        wait = false;
        if (got > 0) {
            AppendWiped(in_, chunk, static_cast<size_t>(got));
            WipeBytes(chunk, static_cast<size_t>(got));
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
                 header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
                const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int received = -1;
                    std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
                    fds_.emplace_back(received);
                }
            }
            // Descriptors cut off for want of room would be lost to the
            // frames they belong to.
            if ((message.msg_flags & MSG_CTRUNC) != 0) return Io::Broken;
            // A read that did not fill the chunk took what the socket had
            // (or stopped at a descriptor): the next read would most often
            // only say EAGAIN, a system call on every frame for nothing.
            // What is left is seen by the caller's wait, level-triggered.
            if (static_cast<size_t>(got) < kReadChunk) return Io::Again;
            continue;
        }
        if (got == 0) return Io::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::Again;
        return Io::Broken;
    }
}

bool Channel::Next(Frame& frame, bool& broken) {
    broken = false;
    const size_t available = in_.size() - inStart_;
    if (available < kFixed) return false;
    const char* start = in_.data() + inStart_;
    const uint64_t headerLength = GetNumber(start, 4);
    const uint64_t tailLength = GetNumber(start + 4, 8);
    const uint8_t type = static_cast<uint8_t>(start[12]);
    const uint8_t flags = static_cast<uint8_t>(start[13]);
    if (headerLength > kMaxFrameHeader || tailLength > maxTail_ || (flags & ~kCarriesFd) != 0) {
        broken = true;
        return false;
    }
    if (available < kFixed + headerLength + tailLength) return false;
    UniqueFd passed;
    if ((flags & kCarriesFd) != 0) {
        if (fds_.empty()) {
            broken = true;
            return false;
        }
        passed = std::move(fds_.front());
        fds_.pop_front();
    }
    frame.type = type;
    frame.header.assign(start + kFixed, headerLength);
    // In storage of its own, for a decoder to take over; what the buffer
    // held of it is wiped at once.
    char* const tail = in_.data() + inStart_ + kFixed + headerLength;
    Wipe(frame.tail);
    frame.tail = SecretString(std::string_view(tail, tailLength));
    WipeBytes(tail, tailLength);
    frame.fd = std::move(passed);
    inStart_ += kFixed + headerLength + tailLength;
    return true;
}

bool Channel::FlushAll() {
    for (;;) {
        const Io io = Flush();
        if (io == Io::Done) return true;
        if (io != Io::Again || !Wait(fd_.get(), POLLOUT)) return false;
    }
}

bool Channel::Await(Frame& frame) {
    for (;;) {
        bool broken = false;
        if (Next(frame, broken)) return true;
        if (broken) return false;
        // The read waits itself: a poll(2) before it would be a system call
        // for each frame. A socket that another holder of it made
        // non-blocking (Asio does) says EAGAIN at once, and poll waits.
        const size_t unread = in_.size() - inStart_;
        const Io io = Read(true);
        // What was read may complete a frame; at the end of the stream, or
        // after an error, nothing more will.
        if (Next(frame, broken)) return true;
        if (broken || io != Io::Again) return false;
        if (in_.size() - inStart_ == unread && !Wait(fd_.get(), POLLIN)) return false;
    }
}

}  // namespace orva
