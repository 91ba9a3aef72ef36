// The `orva` command: one binary, git style. This file reads the command
// line (which sub-command, its options and operands) and prints the usage;
// each sub-command lives in its own file.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/commands.h"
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

}  // namespace

int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "orva: %s\n", message.c_str());
    return code;
}

const std::string* CommandLine::Value(const std::string& option) const {
    const auto found = values.find(option);
    return found == values.end() ? nullptr : &found->second;
}

bool ParseCommandLine(const std::vector<std::string>& words,
                      const std::set<std::string>& valued,
                      const std::set<std::string>& flags, CommandLine& line,
                      std::string& error) {
    line = CommandLine();
    line.configPath = kDefaultConfigPath;
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (optionsEnded || word.size() < 2 || word.compare(0, 2, "--") != 0) {
            line.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const bool takesValue = name == "--config" || valued.count(name) != 0;
        if (!takesValue && flags.count(name) == 0) {
            error = "unknown option " + name;
            return false;
        }
        if (!takesValue) {
            if (equals != std::string::npos) {
                error = "option " + name + " takes no value";
                return false;
            }
            line.flags.insert(name);
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        } else {
            error = "option " + name + " needs a value";
            return false;
        }
        if (name == "--config") {
            line.configPath = value;
        } else {
            line.values[name] = value;
        }
    }
    return true;
}

}  // namespace orva::cli

int main(int argc, char** argv) {
    using namespace orva::cli;
    const std::vector<std::string> words(argv + std::min(argc, 2), argv + argc);
    const std::string command = argc >= 2 ? argv[1] : "";
    try {
        if (command == "call") return RunCall(words);
        if (command == "snapshot") return RunSnapshot(words);
        if (command == "user") return RunUser(words);
        if (command == "serve") return RunServe(words);
        if (command == "demo") return RunDemo(words);
        if (command == "help" || command == "--help" || command == "-h") {
            std::fputs(Usage().c_str(), stdout);
            return kExitOk;
        }
        if (command.empty()) {
            return Fail(kExitUsage, "no command given (\"orva help\" lists the commands)");
        }
        return Fail(kExitUsage, "unknown command \"" + command +
                                    "\" (\"orva help\" lists the commands)");
    } catch (const std::exception& e) {
        return Fail(kExitFailed, e.what());
    }
}
