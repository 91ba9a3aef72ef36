// The daemon's HTTP side: an event-driven HTTP/1.1 server (Boost.Beast on
// Boost.Asio, a few event-loop threads, no thread per connection). The
// master starts it by fork and exec, already the unprivileged front_user
// for good, and hands it what needs root: its listening socket, its web
// folder, its descriptor limit. A reload that changes any of its settings
// starts a new front, and this one ends as at a stop. It holds no password hash and no session but
// those in flight on its own connections, opens no file of a share and never decides which user a
// request runs as: API jobs go straight to the workers (which check the session), logins and
// logouts to the master. It answers malformed requests itself and writes every access line.
#pragma once

#include <sys/resource.h>

namespace orva {

// The descriptors a front needs: one for each connection max_connections
// allows, and its own few (loops, channels, the web folder). The master
// raises the front's limit to this; the front says so when it got less.
constexpr rlim_t FrontDescriptors(unsigned maxConnections) {
    return static_cast<rlim_t>(maxConnections) + 64;
}

// Runs in the front process on `masterFd`: reads FrontSetup and WebFolder,
// checks that it is front_user for good, reports Ready, then serves until the master says Stop (or
// SIGTERM or SIGINT comes), answering every request in flight first. Returns the exit status: 0
// after a stop, 1 when it could not start or the master went away or broke the protocol.
int RunFront(int masterFd);

}  // namespace orva
