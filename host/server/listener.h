// The front's listening socket, bound by the master (which may bind a port
// below 1024 as root) and handed to each front it starts: a reload that
// keeps `listen` hands the new front the same socket, so that no client
// finds the port closed while the fronts change.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace orva {

// A TCP socket bound to `host` (an IPv4 or IPv6 address) and `port` (0:
// any free one) and listening, close-on-exec. Invalid, with `error` one
// line ("cannot listen on HOST:PORT: why"), when it cannot be.
UniqueFd ListenOn(const std::string& host, int port, std::string& error);

}  // namespace orva
