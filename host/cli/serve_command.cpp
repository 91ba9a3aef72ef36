// `orva serve`: the daemon in the foreground. Its one line on stdout says
// where it listens, once it does, so that a script can wait for it.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "server/daemon.h"

namespace orva::cli {

int RunServe(const std::vector<std::string>& words) {
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(words, {}, {}, line, error)) return Fail(kExitUsage, "serve: " + error);
    if (!line.operands.empty()) return Fail(kExitUsage, "usage: orva serve [--config FILE]");
    return RunDaemon(line.configPath, [](const std::string& url) {
        std::printf("orva: listening on %s\n", url.c_str());
        std::fflush(stdout);
    });
}

}  // namespace orva::cli
