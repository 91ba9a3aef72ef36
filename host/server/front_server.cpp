#include "server/front_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orva {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How often a connection waiting for its next request looks whether the
// server was stopped.
constexpr milliseconds kStopCheck{100};

// Waits until `sock` is ready for `events`, up to `timeout`; a hang-up or an
// error counts as ready, so that the next read or write sees it.
bool WaitFor(int sock, short events, milliseconds timeout) {
    pollfd entry{sock, events, 0};
    const auto deadline = steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
        const int ready = poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

milliseconds Timeout(time_t seconds, time_t microseconds) {
    return milliseconds(seconds * 1000 + microseconds / 1000);
}

void AddressText(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// One connection's socket as the library reads and writes it. Reads are
// buffered (the library reads a request's head byte by byte) and counted
// against the current request's bounds: its head (up to the empty line
// that ends the headers), its body, and its deadline.
class BoundedStream final : public httplib::Stream {
public:
    BoundedStream(int sock, milliseconds readTimeout, milliseconds writeTimeout,
                  const FrontServer::Bounds& bounds)
        : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout), bounds_(bounds) {}

    // A new request starts: full budgets and a fresh deadline.
    void StartRequest() {
        inHead_ = true;
        lineLength_ = 0;
        headLeft_ = bounds_.headBytes;
        // Room for a chunked body's framing and trailers beside the body.
        bodyLeft_ = bounds_.bodyBytes + bounds_.headBytes;
        deadline_ = steady_clock::now() + bounds_.requestTime;
        overrun_ = false;
    }
    // Whether the request went past a bound: what is left on the
    // connection cannot be told apart from the next request.
    bool Overrun() const { return overrun_; }
    bool HasBuffered() const { return start_ < end_; }

    bool is_readable() const override {
        return HasBuffered() || WaitFor(sock_, POLLIN, readTimeout_);
    }
    bool is_writable() const override { return WaitFor(sock_, POLLOUT, writeTimeout_); }

    ssize_t read(char* ptr, size_t size) override {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - steady_clock::now());
        size_t& budget = inHead_ ? headLeft_ : bodyLeft_;
        if (budget == 0 || left.count() <= 0) {
            overrun_ = true;
            return -1;
        }
        if (!HasBuffered()) {
            if (!WaitFor(sock_, POLLIN, std::min(readTimeout_, left))) return -1;
            ssize_t got = 0;
            do {
                got = recv(sock_, buffer_, sizeof buffer_, 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) return got;
            start_ = 0;
            end_ = static_cast<size_t>(got);
        }
        size_t n = std::min({size, end_ - start_, budget});
        if (inHead_) n = HeadPart(buffer_ + start_, n);
        std::memcpy(ptr, buffer_ + start_, n);
        start_ += n;
        budget -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t sent = 0;
        do {
            sent = send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            AddressText(address, ip, port);
        }
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            AddressText(address, ip, port);
        }
    }
    socket_t socket() const override { return sock_; }

private:
    // How many of the `n` bytes at `data` belong to the head: all of them,
    // or those up to the line feed of the empty line that ends it (after
    // which the body's budget counts).
    size_t HeadPart(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (data[i] == '\n') {
                if (lineLength_ == 0) {
                    inHead_ = false;
                    return i + 1;
                }
                lineLength_ = 0;
            } else if (data[i] != '\r') {
                ++lineLength_;
            }
        }
        return n;
    }

    const int sock_;
    const milliseconds readTimeout_;
    const milliseconds writeTimeout_;
    const FrontServer::Bounds bounds_;
    bool inHead_ = true;
    size_t lineLength_ = 0;
    size_t headLeft_ = 0;
    size_t bodyLeft_ = 0;
    steady_clock::time_point deadline_;
    bool overrun_ = false;
    char buffer_[4096];
    size_t start_ = 0;
    size_t end_ = 0;
};

}  // namespace

bool FrontServer::RaiseBacklog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }

bool FrontServer::process_and_close_socket(socket_t sock) {
    BoundedStream stream(sock, Timeout(read_timeout_sec_, read_timeout_usec_),
                         Timeout(write_timeout_sec_, write_timeout_usec_), bounds_);
    const auto idleLimit = std::chrono::seconds(keep_alive_timeout_sec_);
    bool served = false;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
        // After the stop a connection still gets answers to the request it
        // was accepted for and to one it has sent already, but it waits for
        // no further one.
        const bool first = left == keep_alive_max_count_;
        const auto idleEnd = steady_clock::now() + idleLimit;
        bool arrived = stream.HasBuffered() || WaitFor(sock, POLLIN, milliseconds(0));
        while (!arrived && (first || svr_sock_ != INVALID_SOCKET) &&
               steady_clock::now() < idleEnd) {
            arrived = WaitFor(sock, POLLIN, kStopCheck);
        }
        if (!arrived) break;
        stream.StartRequest();
        bool closed = false;
        // The last request, or one after the stop, is told that the
        // connection closes.
        const bool last = left == 1 || svr_sock_ == INVALID_SOCKET;
        served = process_request(stream, last, closed, nullptr);
        if (!served || closed || last || stream.Overrun()) break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return served;
}

}  // namespace orva
