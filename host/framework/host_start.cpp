#include "framework/host_start.h"

#include "context/process_context.h"

namespace orva {

void StartHost(const Config& config, ModuleRegistry& modules, std::vector<std::string>& problems) {
    InstallConfig(config);
    modules.LoadDirectory(config.modulesDir, problems);
}

}  // namespace orva
