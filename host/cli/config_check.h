// What `orva config check` says about a configuration the loader accepts:
// what the daemon still refuses to serve, and what is legal but dangerous.
// Each line reads "FILE: PLACE: WHAT", as the loader's do.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace orva::cli {

// The API the web application calls: without a module that serves it the
// page answers every click with "no module serves this API".
constexpr const char kWebApplicationApi[] = "ORVA.Files";

// What keeps the web page from being served by the modules of
// `modulesDir`, each line saying how to mend it: a folder the workers will
// not load from (missing, others' to change); no module there that serves
// kWebApplicationApi, with the loader's reason for each module that did
// not load. The modules are loaded as each worker loads them
// (framework/module_loader.h), and unloaded again. `orva demo` refuses to
// start on these.
std::vector<std::string> ModulesDirProblems(const std::string& modulesDir);

// What `orva serve` refuses to start on, each "FILE: PLACE: WHAT" saying
// how to mend it: no share; no user, with the configuration's own accounts
// (the package's example); ModulesDirProblems, at "modules_dir".
std::vector<std::string> StartProblems(const Config& config);

// What keeps the daemon from serving the file, as it finds it at its
// start: StartProblems, a front_user the system does not have, TLS files
// it refuses (missing, others' to change, a key others may read), a
// www_dir without index.html.
std::vector<std::string> ServingProblems(const Config& config);

// Legal but dangerous, each "FILE: PLACE: warning: WHAT": a btrfs share
// whose path is not a subvolume, a plain listen off loopback, a state_dir
// inside a share, more workers than cores, users who cannot log in, a
// PAM service that is not there; with "samba_dir": a samba_dir inside
// state_dir or a share (or a share inside it) or others' to write, and
// for each share what Samba's view cannot show as it is (snapshots in the
// same second, a way to "#snapshot" others may change: samba_view.h).
std::vector<std::string> ConfigWarnings(const Config& config);

}  // namespace orva::cli
