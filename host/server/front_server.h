// The front's HTTP server: cpp-httplib's, with the bounds that its version
// (0.11) leaves out. The library bounds each header line (8 KiB) and the
// body (set_payload_max_length), but not the number of header lines, nor
// how long a client may take to send a request one byte at a time. Here a
// connection reads each request through a stream that gives the library at
// most `headBytes` up to the end of the headers and a little more than
// `bodyBytes` after it, and nothing after `requestTime` from the start of
// the request; a request past a bound fails (the library answers 400) and
// its connection is closed. Timeouts, keep-alive limits and handlers are
// set as usual.
#pragma once

#include <chrono>
#include <cstddef>

#include <httplib.h>

namespace orva {

class FrontServer : public httplib::Server {
public:
    struct Bounds {
        size_t headBytes;  // the request line and the headers
        size_t bodyBytes;  // as given to set_payload_max_length
        std::chrono::seconds requestTime;
    };

    explicit FrontServer(const Bounds& bounds) : bounds_(bounds) {}

    // The library listens with a backlog of 5, compiled into it: a burst
    // of new clients would wait for their SYNs to be sent again. Call after
    // binding; listen() again on the bound socket only sets the backlog.
    bool RaiseBacklog();

private:
    // The library's per-connection loop, with the bounded stream: up to
    // the keep-alive count of requests, each within the keep-alive timeout
    // of the previous one; after the server is stopped, only what the
    // client has sent already.
    bool process_and_close_socket(socket_t sock) override;

    const Bounds bounds_;
};

}  // namespace orva
