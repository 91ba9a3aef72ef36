#include "server/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "common/json.h"

namespace orva {

namespace {

constexpr size_t kHeader = 4;
constexpr size_t kReadChunk = 64 * 1024;

// "Blocking" holds whatever mode the descriptor is in: on a non-blocking
// one, wait until it is ready instead of failing with EAGAIN.
bool WaitFor(int fd, short events) {
    pollfd entry{fd, events, 0};
    while (poll(&entry, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

size_t LengthOf(const unsigned char* header) {
    return (size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) |
           size_t{header[3]};
}

// Strict: one JSON object and nothing after it, no duplicate keys. What
// the peers send is machine-made, so anything else means a broken peer.
bool ParseObject(const char* begin, const char* end, Json::Value& message) {
    Json::Value parsed;
    std::string ignored;
    if (!ParseJson(std::string_view(begin, static_cast<size_t>(end - begin)), parsed, ignored) ||
        !parsed.isObject()) {
        return false;
    }
    message = std::move(parsed);
    return true;
}

bool ReadAll(int fd, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, data + done, size - done);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got == 0) {
            return false;
        } else if (errno == EAGAIN) {
            if (!WaitFor(fd, POLLIN)) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool AppendFrame(std::string& out, const Json::Value& message) {
    const std::string text = CompactJson(message);
    if (text.size() > kMaxFrame) return false;
    for (size_t i = 0; i < kHeader; ++i) {
        out += static_cast<char>((text.size() >> (8 * (kHeader - 1 - i))) & 0xff);
    }
    out += text;
    return true;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL: a peer that went away is a false return, not SIGPIPE.
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent >= 0) {
            done += static_cast<size_t>(sent);
        } else if (errno == EAGAIN) {
            if (!WaitFor(fd, POLLOUT)) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool WriteFrame(int fd, const Json::Value& message) {
    std::string frame;
    return AppendFrame(frame, message) && SendAll(fd, frame);
}

bool ReadFrame(int fd, Json::Value& message) {
    unsigned char header[kHeader];
    if (!ReadAll(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
    const size_t length = LengthOf(header);
    if (length > kMaxFrame) return false;
    std::string text(length, '\0');
    return ReadAll(fd, text.data(), length) &&
           ParseObject(text.data(), text.data() + length, message);
}

FrameReader::Fill FrameReader::Read(int fd) {
    // One read per call: poll says when there is more, and a blocking
    // descriptor that poll reported readable does not block here.
    char chunk[kReadChunk];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got == 0) return Fill::Closed;
    if (got < 0) return errno == EAGAIN || errno == EINTR ? Fill::Ok : Fill::Broken;
    buffer_.append(chunk, static_cast<size_t>(got));
    // Refused as soon as its header is in, before its bytes fill memory.
    if (buffer_.size() >= kHeader &&
        LengthOf(reinterpret_cast<const unsigned char*>(buffer_.data())) > kMaxFrame) {
        return Fill::Broken;
    }
    return Fill::Ok;
}

bool FrameReader::Next(Json::Value& message, bool& broken) {
    broken = false;
    if (buffer_.size() < kHeader) return false;
    const size_t length = LengthOf(reinterpret_cast<const unsigned char*>(buffer_.data()));
    // Over the bound, the stream is past saving: the frame is left where it
    // is, and every further call says the same.
    if (length > kMaxFrame) {
        message = Json::Value();
        broken = true;
        return true;
    }
    if (buffer_.size() < kHeader + length) return false;
    const char* begin = buffer_.data() + kHeader;
    if (!ParseObject(begin, begin + length, message)) {
        message = Json::Value();
        broken = true;
    }
    buffer_.erase(0, kHeader + length);
    return true;
}

bool FrameReader::Await(int fd, Json::Value& message) {
    while (true) {
        bool broken = false;
        if (Next(message, broken)) return !broken;
        const size_t had = buffer_.size();
        if (Read(fd) != Fill::Ok) return false;
        // Nothing read (a non-blocking descriptor, or a signal): wait for more.
        if (buffer_.size() == had && !WaitFor(fd, POLLIN)) return false;
    }
}

}  // namespace orva
