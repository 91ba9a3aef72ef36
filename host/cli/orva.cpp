// The `orva` command, git style. This file picks the sub-command and prints
// the usage; each sub-command lives in its own file. `serve` and `demo` are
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
#include "common/text.h"
#include "config/config.h"

namespace orva::cli {

namespace {

std::string Usage() {
    return std::string(
               "usage: orva COMMAND [ARGUMENTS]\n"
               "\n"
               "  orva call --user NAME API VERSION METHOD [PARAMS_JSON]\n"
               "      serve one request in-process as NAME; prints "
               "{\"code\":N,\"data\":V}\n"
               "  orva snapshot create SHARE [--name N] [--desc TEXT] [--hide]\n"
               "  orva snapshot list SHARE [--all] [--json]\n"
               "  orva snapshot set SHARE NAME [--desc TEXT] [--hide|--show]\n"
               "  orva snapshot delete SHARE NAME\n"
               "  orva user passwd NAME\n"
               "      reads one password line from stdin and stores its hash\n"
               "  orva serve\n"
               "      the daemon: HTTP on the configured address\n"
               "  orva demo\n"
               "      the daemon on a generated demo tree, for anyone; prints URL and login\n"
               "  orva help\n"
               "\n"
               "Every command takes --config FILE (default: ") +
           kDefaultConfigPath +
           ").\n"
           "Exit status: 0 done, 1 the operation failed, 2 bad usage or "
           "configuration,\n"
           "3 the host identity could not be restored after a request.\n";
}

// Replaces this process with orva-daemon, given the same words, so that the
// daemon's master keeps the pid the caller started (for its signals and its
// wait). Returns only when that cannot be done.
int RunDaemonBinary(char** argv) {
    std::string dir;
    if (!BinaryDir(dir)) {
        const std::string reason = std::strerror(errno);
        return Fail(kExitFailed,
                    "cannot tell where this orva binary is (/proc/self/exe): " + reason);
    }
    const std::string daemon = dir + "/orva-daemon";
    argv[0] = const_cast<char*>(daemon.c_str());
    execv(daemon.c_str(), argv);
    return Fail(kExitFailed, ErrnoText("cannot run " + daemon));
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
            if (command == "serve" || command == "demo") return RunDaemonBinary(argv);
            if (command == "help" || command == "--help" || command == "-h") {
                std::fputs(Usage().c_str(), stdout);
                return static_cast<int>(kExitOk);
            }
            if (command.empty()) {
                return Fail(kExitUsage, "no command given (\"orva help\" lists the commands)");
            }
            return Fail(kExitUsage,
                        "unknown command \"" + command + "\" (\"orva help\" lists the commands)");
        });
}
