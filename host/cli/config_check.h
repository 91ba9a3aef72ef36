// What `orva config check` says about a configuration the loader accepts:
// what the daemon still refuses to serve, and what is legal but dangerous.
// `orva serve` refuses on the first list too, so that the check and the
// start agree. Each line reads "FILE: PLACE: WHAT", as the loader's do.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace orva::cli {

// What keeps the daemon from serving the file: nothing to serve (no share;
// no user, with the configuration's own accounts), a front_user the system
// does not have, TLS files it cannot read.
std::vector<std::string> ServingProblems(const Config& config);

// Legal but dangerous, each "FILE: PLACE: warning: WHAT": a btrfs share
// whose path is not a subvolume, a plain listen off loopback, a state_dir
// inside a share, more workers than cores, users who cannot log in, a
// PAM service that is not there.
std::vector<std::string> ConfigWarnings(const Config& config);

}  // namespace orva::cli
