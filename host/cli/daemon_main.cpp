// `orva-daemon`: `orva serve` and `orva demo`, which `orva` hands over to
// with execv and the same words, so that only this program links the HTTP
// front. Its failures read as `orva`'s do, since that is what was run.
// The daemon's master also starts its children through it, as
// "orva-daemon --child front|worker|pam" with their channel on descriptor 3,
// so that each begins with a fresh memory.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "server/front.h"
#include "server/pam_check.h"
#include "server/worker.h"

int main(int argc, char** argv) {
    using namespace orva::cli;
    if (argc == 3 && std::string(argv[1]) == "--child") {
        const std::string role = argv[2];
        if (role == "front") return orva::RunFront(3);
        if (role == "worker") return orva::RunWorker(3);
        if (role == "pam") return orva::RunPamCheck(3);
    }
    return RunMain(argc, argv,
                   [](const std::string& command, const std::vector<std::string>& words) {
                       if (command == "serve") return RunServe(words);
                       if (command == "demo") return RunDemo(words);
                       return Fail(kExitUsage,
                                   "orva-daemon runs \"serve\" and \"demo\" for orva; "
                                   "\"orva help\" lists the commands");
                   });
}
