// One end of a stream socket between two of the daemon's processes,
// carrying frames:
//
//   u32 header length, u64 tail length, u8 type   (network order)
//   header: that many bytes, the message's fields (server/protocol.cpp)
//   tail: that many raw bytes (an answer's body, written as it is)
//
// Secrets (a password, a key, a session id) go in the tail, never in the
// header: the tail is held in storage of its own (common/wipe.h), so that
// its receiver can take it over and wipe it once used, and the channel
// wipes what it held of a frame's tail, sent or read, once it is done with
// it, and every buffer it gives back. A header is decoded into values no
// one wipes.
//
// A frame may carry one open descriptor with it (SCM_RIGHTS), attached to
// its first byte. Fill and Flush do what the socket allows now and say
// whether to wait, so that an event loop (the front's) and a poll loop (the
// master's) use it alike; Await waits in its read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace orva {

// A header over this is a broken peer; a tail is bounded by its reader.
constexpr size_t kMaxFrameHeader = 1024 * 1024;

struct Frame {
    uint8_t type = 0;
    std::string header;
    std::string tail;
    UniqueFd fd;  // the descriptor that came with the frame, if any
};

class Channel {
public:
    enum class Io { Done, Again, Closed, Broken };

    // Takes the socket over. `maxTail` bounds what a received frame's tail
    // may be.
    explicit Channel(UniqueFd fd, size_t maxTail = 64 * 1024 * 1024);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int fd() const { return fd_.get(); }

    // Queues a frame for Flush; `pass`, when valid, goes with it (the
    // channel keeps it open until the frame is sent). The tail is sent
    // from the string given, wiped once sent.
    void Queue(uint8_t type, std::string_view header, std::string tail = {},
               UniqueFd pass = UniqueFd());
    // Writes what the socket takes: Done when nothing is left to write,
    // Again when the rest must wait for the socket, Broken on an error.
    Io Flush();
    bool Pending() const { return !out_.empty(); }

    // Reads what the socket has: Again when it may have nothing more for
    // now (the caller waits until it is readable, as poll(2) and Asio's
    // async_wait tell it, and calls again), Closed at the end of the
    // stream, Broken on an error.
    Io Fill();
    // The next whole frame read so far; false when there is none. Sets
    // `broken` for what breaks the form (a header too long, a tail past
    // the bound, an unknown flag, a descriptor missing).
    bool Next(Frame& frame, bool& broken);

    // Blocking use, for a process with nothing else to do meanwhile: waits
    // until the queue is written, or the next frame is read. False when the
    // peer is gone or broke the form.
    bool FlushAll();
    bool Await(Frame& frame);

private:
    // Fill, whose first read waits for bytes when `wait` is set.
    Io Read(bool wait);

    struct Outgoing {
        std::string head;  // the fixed part and the header
        std::string tail;
        size_t sent = 0;  // of head and tail, in that order
        UniqueFd pass;
    };

    UniqueFd fd_;
    size_t maxTail_;
    std::deque<Outgoing> out_;
    // Grows and shrinks only through the channel's own wiping steps.
    std::string in_;
    size_t inStart_ = 0;  // where the unread bytes of in_ begin
    std::deque<UniqueFd> fds_;
};

}  // namespace orva
