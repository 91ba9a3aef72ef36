// `orva serve`: the daemon in the foreground. Its first line on stderr
// names its version; its one line on stdout says where it listens, once it
// does, so that a script can wait for it. A configuration with nothing to
// serve (the package's example), or whose modules leave the web page
// without its API, is refused with what to add (config_check.h). At its
// start it brings Samba's views up to date (samba_view.h): a view that
// cannot follow is logged, and the web page is served all the same.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/config_check.h"
#include "cli/help.h"
#include "common/log.h"
#include "config/config.h"
#include "server/daemon.h"
#include "snapshots/samba_view.h"

namespace orva::cli {

int RunServe(const std::vector<std::string>& words) {
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(words, {}, {}, line, error)) return Fail(kExitUsage, "serve: " + error);
    if (!line.operands.empty()) return Fail(kExitUsage, "usage: orva serve [--config FILE]");
    LogLine(VersionLine() + " starting with " + line.configPath);
    Config config;
    if (LoadConfig(line.configPath, config, error)) {
        const std::vector<std::string> problems = StartProblems(config);
        for (const std::string& problem : problems) LogLine(problem);
        if (!problems.empty()) return kExitUsage;
        for (const std::string& failure : UpdateSambaViews(config)) {
            LogLine("samba_dir: " + failure);
        }
    }
    return RunDaemon(line.configPath, [](const std::string& url) {
        std::printf("orva: listening on %s\n", url.c_str());
        std::fflush(stdout);
    });
}

}  // namespace orva::cli
