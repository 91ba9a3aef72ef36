// The TLS certificate chain and private key as the master reads them, as
// root, at start and on SIGHUP, for the front, which may open no file:
// the key must be its owner's alone to change, and not readable by
// others (a group such as ssl-cert may read it, as Debian's own keys
// allow).
#pragma once

#include <string>

#include "config/config.h"

namespace orva {

// False, with `error` naming the file, what is wrong and what mends it.
// `key` is a secret: its owner wipes it (common/wipe.h) once used.
bool ReadTlsFiles(const ServerSettings& settings, std::string& certificate, std::string& key,
                  std::string& error);

}  // namespace orva
