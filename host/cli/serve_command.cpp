#include "cli/commands.h"

namespace orva::cli {

int RunServe(const std::vector<std::string>&) { return Fail(kExitUsage, "serve: not built yet"); }

}  // namespace orva::cli
