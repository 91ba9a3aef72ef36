// `orva config check`: the configuration read as the daemon reads it, every
// problem and warning printed (the loader's refusals, then config_check.h's),
// so that an administrator mends the file before a start or a reload fails
// on it. `orva config shares`: the shares' names, for the shell's completion.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/config_check.h"
#include "config/config.h"

namespace orva::cli {

namespace {

constexpr const char kUsage[] = "usage: orva config check|shares [--config FILE]";

int Check(const CommandLine& line) {
    Config config;
    std::vector<std::string> problems = ConfigProblems(line.configPath, config);
    std::vector<std::string> warnings;
    if (problems.empty()) {
        problems = ServingProblems(config);
        warnings = ConfigWarnings(config);
    }
    for (const std::string& problem : problems) std::printf("%s\n", problem.c_str());
    for (const std::string& warning : warnings) std::printf("%s\n", warning.c_str());
    if (problems.empty() && warnings.empty()) std::printf("ok\n");
    return problems.empty() ? kExitOk : kExitFailed;
}

int Shares(const CommandLine& line) {
    Config config;
    std::string error;
    if (!LoadConfig(line.configPath, config, error)) return Fail(kExitUsage, error);
    for (const ShareEntry& share : config.shares) std::printf("%s\n", share.name.c_str());
    return kExitOk;
}

}  // namespace

int RunConfig(const std::vector<std::string>& words) {
    if (words.empty() || (words[0] != "check" && words[0] != "shares")) {
        return Fail(kExitUsage, kUsage);
    }
    CommandLine line;
    std::string error;
    if (!ParseCommandLine({words.begin() + 1, words.end()}, {}, {}, line, error)) {
        return Fail(kExitUsage, "config " + words[0] + ": " + error);
    }
    if (!line.operands.empty()) return Fail(kExitUsage, kUsage);
    return words[0] == "check" ? Check(line) : Shares(line);
}

}  // namespace orva::cli
