// The TLS certificate chain and private key as the master reads them, as
// root, at start and on SIGHUP, for the front, which may open no file:
// the key must be its owner's alone to change, and not readable by
// others (a group such as ssl-cert may read it, as Debian's own keys
// allow).
#pragma once

#include <string>

#include "config/config.h"
#include "server/protocol.h"

namespace orva {

// False, with `error` naming the file, what is wrong and what mends it.
bool ReadTlsFiles(const ServerSettings& settings, TlsUpdate& material, std::string& error);

}  // namespace orva
