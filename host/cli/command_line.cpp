// What `orva` and `orva-daemon` share: a command's --help, the one-line
// failure report, the split of a command's words into options and
// operands, and where the running binary lives.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/help.h"
#include "common/log.h"
#include "config/config.h"

namespace orva::cli {

int RunMain(int argc, char** argv,
            const std::function<int(const std::string& command,
                                    const std::vector<std::string>& words)>& dispatch) {
    // The min keeps the range valid when no command is given: with argc 1 both ends are argv + 1
    // and `words` is empty.
    const std::vector<std::string> words(argv + std::min(argc, 2), argv + argc);
    const std::string command = argc >= 2 ? argv[1] : "";
    try {
        // A command's own --help wins over everything else on the line,
        // in either program, before the command looks at its words.
        const std::string usage = CommandUsage(command);
        // A command with no usage text goes on to `dispatch` even when --help is among its words.
        if (!usage.empty() && AsksForHelp(words)) {
            std::fputs(usage.c_str(), stdout);
            return kExitOk;
        }
        return dispatch(command, words);
    } catch (const std::exception& e) {
        return Fail(kExitFailed, e.what());
    }
}

int Fail(int code, const std::string& message) {
    LogLine(message);
    return code;
}

// Null means the option was not given, which differs from a given empty value. The pointer reaches
// into `values`, so it must not outlive this CommandLine.
const std::string* CommandLine::Value(const std::string& option) const {
    const auto found = values.find(option);
    return found == values.end() ? nullptr : &found->second;
}

bool ParseCommandLine(const std::vector<std::string>& words, const std::set<std::string>& valued,
                      const std::set<std::string>& flags, CommandLine& line, std::string& error) {
    // Starts from a clean line, so nothing of an earlier parse stays. After a false return it
    // holds what was read before the bad word.
    line = CommandLine();
    line.configPath = kDefaultConfigPath;
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A word such as "-" or "-x" is an operand too. After "--" every word is one, so an
        // operand can itself begin with "--".
        if (optionsEnded || word.size() < 2 || word.compare(0, 2, "--") != 0) {
            line.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        const size_t equals = word.find('=');
        // Only the first '=' splits: "--config=a=b" gives the name "--config" and the value "a=b".
        // Without one, substr up to npos takes the whole word.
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
            // The next word is taken as it stands, even if it begins with "--"; moving `i` keeps
            // it from being read again as a word of its own.
            value = words[++i];
        } else {
            error = "option " + name + " needs a value";
            return false;
        }
        // --config goes to its own field and never into `values`. For it and the others, the last
        // of several wins.
        if (name == "--config") {
            line.configPath = value;
        } else {
            line.values[name] = value;
        }
    }
    return true;
}

bool BinaryDir(std::string& dir) {
    char exe[PATH_MAX];
    // readlink adds no terminating null, so the string is made from the returned length.
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return false;
    dir.assign(exe, static_cast<size_t>(length));
    dir.erase(dir.rfind('/'));
    return true;
}

}  // namespace orva::cli
