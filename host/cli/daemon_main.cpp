// `orva-daemon`: `orva serve` and `orva demo`, which `orva` hands over to
// with execv and the same words, so that only this program links the HTTP
// front. Its failures read as `orva`'s do, since that is what was run.
#include <string>
#include <vector>

#include "cli/commands.h"

int main(int argc, char** argv) {
    using namespace orva::cli;
    return RunMain(argc, argv,
                   [](const std::string& command, const std::vector<std::string>& words) {
                       if (command == "serve") return RunServe(words);
                       if (command == "demo") return RunDemo(words);
                       return Fail(kExitUsage,
                                   "orva-daemon runs \"serve\" and \"demo\" for orva; "
                                   "\"orva help\" lists the commands");
                   });
}
