// What a process does before it serves its first request, `orva call` and
// every worker alike: io_uring refused to it when the configuration says
// so, the configuration installed for the services, and every module of
// `modules_dir` loaded.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "framework/module_loader.h"

namespace orva {

// Each module that does not load adds one line to `problems` (the others
// still serve), and so does a refusal of io_uring that cannot be put in
// force; the caller says where the lines go.
void StartHost(const Config& config, ModuleRegistry& modules, std::vector<std::string>& problems);

// From here on io_uring_setup fails with EPERM in this process and all it
// starts, for good, as under a container's policy that forbids io_uring;
// StartHost's part for "io_uring": false. False, with `error` set, when
// the refusal cannot be put in force.
bool RefuseIoUring(std::string& error);

}  // namespace orva
