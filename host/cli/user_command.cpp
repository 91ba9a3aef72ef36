// `orva user passwd NAME`: reads one password line from stdin and stores
// its yescrypt hash as the user's password_hash in the configuration. The
// password and the hash are secrets: neither is ever printed, and the
// memory that held them is wiped before it is released.
#include <crypt.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/password_hash.h"
#include "common/text.h"
#include "common/wipe.h"
#include "config/config.h"

namespace orva::cli {

namespace {

// Room for any password a person types; reserved up front so that the
// string never reallocates and leaves a copy behind in freed memory.
constexpr size_t kPasswordRoom = 1024;

// Echo off for its lifetime when stdin is a terminal; the line feed still
// echoes (ECHONL) so that the next output starts on a line of its own.
class QuietTerminal {
public:
    QuietTerminal() : terminal_(isatty(STDIN_FILENO) == 1) {
        if (!terminal_) return;
        std::fputs("Password: ", stderr);
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) {
            terminal_ = false;
            return;
        }
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~QuietTerminal() {
        if (terminal_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
    bool terminal_;
    termios saved_{};
};

// Reads up to the first line feed, byte by byte, so that nothing after the
// line is consumed and no stdio buffer keeps a copy.
bool ReadPasswordLine(std::string& password, std::string& error) {
    const QuietTerminal quiet;
    password.reserve(kPasswordRoom);
    bool sawLineFeed = false;
    while (!sawLineFeed) {
        char byte;
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = ErrnoText("cannot read the password from stdin");
            return false;
        }
        if (got == 0) break;
        sawLineFeed = byte == '\n';
        if (sawLineFeed) break;
        if (password.size() + 1 >= kPasswordRoom) {
            error = "the password is longer than " + std::to_string(kPasswordRoom - 1) + " bytes";
            return false;
        }
        password += byte;
    }
    if (password.find('\0') != std::string::npos) {
        error = "the password contains a NUL byte";
        return false;
    }
    if (password.empty()) {
        error = sawLineFeed ? "refusing an empty password" : "no password on stdin";
        return false;
    }
    return true;
}

int RunPasswd(const CommandLine& line) {
    if (line.operands.size() != 1) {
        return Fail(kExitUsage, "usage: orva user passwd [--config FILE] NAME");
    }
    const std::string& name = line.operands[0];
    Config config;
    std::string error;
    if (!LoadConfig(line.configPath, config, error)) return Fail(kExitUsage, error);
    if (config.FindUser(name) == nullptr) {
        return Fail(kExitUsage, line.configPath + ": no user \"" + name + "\"");
    }

    std::string password;
    std::string hash;
    const bool stored = ReadPasswordLine(password, error) && HashPassword(password, hash, error) &&
                        StorePasswordHash(line.configPath, name, hash, error);
    Wipe(password);
    Wipe(hash);
    if (!stored) return Fail(kExitFailed, error);
    std::printf("password of \"%s\" updated in %s\n", name.c_str(), line.configPath.c_str());
    // The daemon reads its configuration at start and on SIGHUP only.
    std::printf("a running daemon takes it (and ends the user's sessions) once it reloads: "
                "systemctl reload orva, or kill -HUP the master\n");
    return kExitOk;
}

}  // namespace

int RunUser(const std::vector<std::string>& words) {
    if (words.empty() || words[0] != "passwd") {
        return Fail(kExitUsage, "usage: orva user passwd [--config FILE] NAME");
    }
    CommandLine line;
    std::string error;
    if (!ParseCommandLine({words.begin() + 1, words.end()}, {}, {}, line, error)) {
        return Fail(kExitUsage, "user passwd: " + error);
    }
    return RunPasswd(line);
}

}  // namespace orva::cli
