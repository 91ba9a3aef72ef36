#include "framework/host_start.h"

#include <seccomp.h>

#include <cerrno>
#include <cstring>

#include "context/process_context.h"

namespace orva {

// A module that would use a ring does without. For good: a seccomp filter
// cannot be taken back, and a process serves one configuration (a reload
// starts new workers).
bool RefuseIoUring(std::string& error) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        error = "io_uring cannot be refused: no seccomp filter can be made";
        return false;
    }
    int status = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(io_uring_setup), 0);
    if (status == 0) status = seccomp_load(filter);
    seccomp_release(filter);
    if (status != 0) {
        error = std::string("io_uring cannot be refused: ") + std::strerror(-status);
        return false;
    }
    return true;
}

void StartHost(const Config& config, ModuleRegistry& modules, std::vector<std::string>& problems) {
    std::string error;
    if (!config.ioUring && !RefuseIoUring(error)) problems.push_back(error);
    InstallConfig(config);
    modules.LoadDirectory(config.modulesDir, problems);
}

}  // namespace orva
