// What `orva config check` says about a configuration the loader accepts:
// what the daemon still refuses to serve, and what is legal but dangerous.
// Each line reads "FILE: PLACE: WHAT", as the loader's do.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace orva::cli {

// Nothing to serve: no share; no user, with the configuration's own
// accounts (the package's example). `orva serve` refuses on it, saying
// what to add.
std::vector<std::string> NothingToServe(const Config& config);

// What keeps the daemon from serving the file, as it finds it at its
// start: NothingToServe, a front_user the system does not have, TLS files
// it refuses (missing, others' to change, a key others may read), a
// www_dir without index.html.
std::vector<std::string> ServingProblems(const Config& config);

// Legal but dangerous, each "FILE: PLACE: warning: WHAT": a btrfs share
// whose path is not a subvolume, a plain listen off loopback, a state_dir
// inside a share, more workers than cores, users who cannot log in, a
// PAM service that is not there, a modules_dir that loads nothing.
std::vector<std::string> ConfigWarnings(const Config& config);

}  // namespace orva::cli
