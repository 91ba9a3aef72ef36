// The `orva` command, git style. This file picks the sub-command; each
// sub-command lives in its own file, and every usage in help.cpp. `serve` and `demo` are
// the daemon, a program of their own (orva-daemon, beside this one): every
// other command then starts without mapping the HTTP library and the TLS
// code it pulls in, which would be most of its start-up.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/help.h"
#include "common/text.h"

namespace orva::cli {

namespace {

// Replaces this process with orva-daemon, given the same words, so that the
// daemon's master keeps the pid the caller started (for its signals and its
// wait): beside this binary in a build tree, in <bin>/../lib/orva where
// the package puts it. Returns only when that cannot be done.
int RunDaemonBinary(char** argv) {
    std::string dir;
    if (!BinaryDir(dir)) {
        const std::string reason = std::strerror(errno);
        return Fail(kExitFailed,
                    "cannot tell where this orva binary is (/proc/self/exe): " + reason);
    }
    const std::string beside = dir + "/orva-daemon";
    const std::string installed = dir + "/../lib/orva/orva-daemon";
    for (const std::string& daemon : {beside, installed}) {
        argv[0] = const_cast<char*>(daemon.c_str());
        execv(daemon.c_str(), argv);
        if (errno != ENOENT) return Fail(kExitFailed, ErrnoText("cannot run " + daemon));
    }
    return Fail(kExitFailed, ErrnoText("cannot run " + beside + " (nor " + installed + ")"));
}

}  // namespace

}  // namespace orva::cli

int main(int argc, char** argv) {
    using namespace orva::cli;
    return RunMain(
        argc, argv, [argv](const std::string& command, const std::vector<std::string>& words) {
            if (command == "call") return RunCall(words);
            if (command == "snapshot") return RunSnapshot(words);
            if (command == "user") return RunUser(words);
            if (command == "config") return RunConfig(words);
            if (command == "samba") return RunSamba(words);
            if (command == "serve" || command == "demo") return RunDaemonBinary(argv);
            if (command == "help" && !words.empty()) {
                const std::string usage = CommandUsage(words[0]);
                if (usage.empty()) {
                    return Fail(kExitUsage, "no command \"" + words[0] +
                                                "\" (\"orva help\" lists the commands)");
                }
                std::fputs(usage.c_str(), stdout);
                return static_cast<int>(kExitOk);
            }
            if (command == "help" || command == "--help" || command == "-h") {
                std::fputs(Usage().c_str(), stdout);
                return static_cast<int>(kExitOk);
            }
            if (command == "--version") {
                std::printf("%s\n", VersionLine().c_str());
                return static_cast<int>(kExitOk);
            }
            if (command.empty()) {
                return Fail(kExitUsage, "no command given (\"orva help\" lists the commands)");
            }
            return Fail(kExitUsage,
                        "unknown command \"" + command + "\" (\"orva help\" lists the commands)");
        });
}
