// `orva snapshot auto [--now TIME] [--dry-run]`: one run of every share's
// schedule, as the timer starts it. What it did goes to stdout, a line
// each; each failure is one line on stderr and makes the exit non-zero,
// so that the service is marked failed. Every run that is no dry run
// also brings Samba's views up to date (samba_view.h), so that snapshots
// made or removed outside `orva` show there by the next run.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "config/config.h"
#include "snapshots/samba_view.h"
#include "snapshots/snapshot_schedule.h"

namespace orva::cli {

int RunSnapshotAuto(const std::vector<std::string>& words) {
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(words, {"--now"}, {"--dry-run"}, line, error)) {
        return Fail(kExitUsage, "snapshot auto: " + error);
    }
    if (!line.operands.empty()) {
        return Fail(kExitUsage, "usage: orva snapshot auto [--now TIME] [--dry-run]");
    }
    time_t now = std::time(nullptr);
    if (const std::string* text = line.Value("--now")) {
        if (!ParseScheduleTime(*text, now)) {
            return Fail(kExitUsage, "snapshot auto: --now \"" + *text +
                                        "\" is not YYYY-MM-DDTHH:MM:SS (local) or the same "
                                        "with Z (UTC)");
        }
    }
    Config config;
    if (!LoadConfig(line.configPath, config, error)) return Fail(kExitUsage, error);
    ScheduleRun run = RunSchedule(config, now, line.Has("--dry-run"));
    if (!line.Has("--dry-run")) {
        for (std::string& failure : UpdateSambaViews(config)) {
            run.failures.push_back(std::move(failure));
        }
    }
    for (const std::string& done : run.done) std::printf("%s\n", done.c_str());
    std::fflush(stdout);
    for (const std::string& warning : run.warnings) Fail(kExitOk, warning);
    for (const std::string& failure : run.failures) Fail(kExitFailed, failure);
    return run.failures.empty() ? kExitOk : kExitFailed;
}

}  // namespace orva::cli
