// The `orva` command's sub-commands and what they share: the exit codes
// (a contract scripts rely on), the one-line failure report, and the split
// of a command's words into options and operands. `serve` and `demo` are
// built into `orva-daemon` alone, which `orva` runs for them, so that the
// other commands map no HTTP code.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orva::cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,           // the operation was tried and failed
    kExitUsage = 2,            // bad arguments, or an unusable configuration
    kExitHostNotRestored = 3,  // `call`: the process kept the user's identity
};

// Prints "orva: <message>" as one line on stderr and returns `code`, so that
// a command can end with `return Fail(kExitUsage, "...")`.
int Fail(int code, const std::string& message);

// A command's words after its name. Options are "--name" or "--name VALUE"
// ("--name=VALUE" too) and may stand anywhere; "--" ends them. "--config
// FILE" is known to every command.
struct CommandLine {
    std::string configPath;
    std::vector<std::string> operands;
    std::map<std::string, std::string> values;  // options with a value
    std::set<std::string> flags;                // options without one

    bool Has(const std::string& flag) const { return flags.count(flag) != 0; }
    const std::string* Value(const std::string& option) const;
};

// Splits `words` by the options a command takes (`valued` and `flags`,
// named with their leading "--"). False, with `error` set, for an option
// the command does not take or one that lacks its value.
bool ParseCommandLine(const std::vector<std::string>& words, const std::set<std::string>& valued,
                      const std::set<std::string>& flags, CommandLine& line, std::string& error);

// What `main` does in both programs: splits argv into the command's name
// and the words after it, prints the command's usage when they ask for it
// (--help), else runs `dispatch`, and turns an exception (in
// practice running out of memory) into one line and kExitFailed.
int RunMain(int argc, char** argv,
            const std::function<int(const std::string& command,
                                    const std::vector<std::string>& words)>& dispatch);

// The folder of the running binary (/proc/self/exe, symbolic links
// resolved), where `orva` and `orva-daemon` are installed side by side.
// False, with errno set, when it cannot be told.
bool BinaryDir(std::string& dir);

// The sub-commands. Each gets the words after its own name and returns the
// process's exit code.
int RunCall(const std::vector<std::string>& words);
int RunSnapshot(const std::vector<std::string>& words);
int RunSnapshotAuto(const std::vector<std::string>& words);  // `orva snapshot auto`
int RunUser(const std::vector<std::string>& words);
int RunConfig(const std::vector<std::string>& words);
int RunSamba(const std::vector<std::string>& words);
// In `orva-daemon` only:
int RunServe(const std::vector<std::string>& words);
int RunDemo(const std::vector<std::string>& words);

}  // namespace orva::cli
