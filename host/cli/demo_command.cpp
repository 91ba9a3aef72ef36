#include "cli/commands.h"

namespace orva::cli {

int RunDemo(const std::vector<std::string>&) { return Fail(kExitUsage, "demo: not built yet"); }

}  // namespace orva::cli
