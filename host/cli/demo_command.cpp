// `orva demo [--port N]`: the daemon on a throwaway tree (demo/demo_tree.h),
// for anyone, root or not. It serves on 127.0.0.1 only, prints how to reach
// it once it listens, and removes the tree when the daemon returns (Ctrl-C,
// SIGTERM) or fails to start. It refuses to start, before it makes
// anything, on modules that leave the web page without its API
// (config_check.h), as `orva serve` does.
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <json/value.h>

#include "cli/commands.h"
#include "cli/config_check.h"
#include "common/json.h"
#include "common/percent.h"
#include "config/config.h"
#include "demo/demo_tree.h"
#include "server/daemon.h"

namespace orva::cli {

namespace {

constexpr const char kModuleFile[] = "ORVA.Quillbay.Snapshot.so";
constexpr const char kApi[] = "ORVA.Quillbay.Snapshot";

// Set by SIGINT or SIGTERM while the tree is being built, before the daemon
// takes these signals over: the tree is then removed instead of served.
volatile std::sig_atomic_t gInterrupted = 0;

void NoteInterrupt(int) { gInterrupted = 1; }

// The folder that holds the module, next to this binary: <bin>/../modules
// in a build tree, <bin>/webapi once installed (orva-daemon in lib/orva).
bool FindModulesDir(std::string& dir, std::string& error) {
    std::string binDir;
    if (!BinaryDir(binDir)) {
        error = "cannot tell where this orva binary is (/proc/self/exe)";
        return false;
    }
    const std::vector<std::string> candidates = {binDir + "/../modules", binDir + "/webapi"};
    for (const std::string& candidate : candidates) {
        char real[PATH_MAX];
        if (realpath(candidate.c_str(), real) == nullptr) continue;
        const std::string module = std::string(real) + "/" + kModuleFile;
        if (access(module.c_str(), R_OK) == 0) {
            dir = real;
            return true;
        }
    }
    error = std::string("the module ") + kModuleFile + " is in neither " + candidates[0] + " nor " +
            candidates[1] + "; build it (cmake --build build) or install it";
    return false;
}

bool ParsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::atoi(text.c_str());
    return port <= 65535;
}

// One word for a POSIX shell, whatever it holds.
std::string ShellQuote(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

void PrintWelcome(const DemoTree& tree, const std::string& url) {
    const std::string share = std::string("/") + kDemoShare;
    Json::Value login;
    login["user"] = kDemoUser;
    login["password"] = tree.Password();
    Json::Value list;
    list["api"] = kApi;
    list["version"] = 1;
    list["method"] = "list";
    list["params"]["path"] = share;
    list["params"]["real_path"] = tree.SharePath();
    const std::string json = " -H 'Content-Type: application/json' -d ";
    const std::string jar = ShellQuote(tree.CookieJar());

    std::printf(
        "orva demo: serving the share \"%s\" of %s (five snapshots over the last month, one "
        "hidden);\n"
        "the folder is removed when you stop this with Ctrl-C.\n"
        "\n"
        "Open %s/#share=%s&file=%s\n"
        "and log in as user \"%s\" with password %s\n"
        "It opens on the versions of notes.txt. todo.txt was deleted a few weeks ago:\n"
        "type \"todo\" in the search box to find it in the snapshots, and restore it.\n"
        "projects/ had a bad day an hour ago (its files locked by ransomware): open it,\n"
        "choose \"What changed since...\" and roll it back to the last snapshot.\n"
        "Then, as the share's administrator: \"Administration\" (under \"Shared folders\")\n"
        "takes a snapshot now, and describes, hides, keeps and deletes snapshots. Its daily\n"
        "schedule is only shown: no timer runs it in the demo, so it has not run yet.\n"
        "\n"
        "Or, from a shell:\n"
        "  curl -s -c %s%s%s %s/api/login; echo\n"
        "  curl -s -b %s%s%s %s/api; echo\n"
        "  curl -s -b %s '%s/api?api=%s&version=1&method=history&path=%s'; echo\n",
        kDemoShare, tree.Root().c_str(), url.c_str(), PercentEncoded(kDemoShare, true).c_str(),
        PercentEncoded(kDemoChangedFile, true).c_str(), kDemoUser,
        tree.Password().c_str(), jar.c_str(), json.c_str(), ShellQuote(CompactJson(login)).c_str(),
        url.c_str(), jar.c_str(), json.c_str(), ShellQuote(CompactJson(list)).c_str(), url.c_str(),
        jar.c_str(), url.c_str(), kApi, PercentEncoded(kDemoChangedFile, true).c_str());
    std::fflush(stdout);
}

}  // namespace

int RunDemo(const std::vector<std::string>& words) {
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(words, {"--port"}, {}, line, error)) {
        return Fail(kExitUsage, "demo: " + error);
    }
    if (!line.operands.empty() || line.configPath != kDefaultConfigPath) {
        return Fail(kExitUsage, "usage: orva demo [--port N] (it makes its own configuration)");
    }
    int port = 0;
    if (const std::string* text = line.Value("--port");
        text != nullptr && !ParsePort(*text, port)) {
        return Fail(kExitUsage, "demo: --port takes a port number from 0 to 65535");
    }
    std::string modulesDir;
    if (!FindModulesDir(modulesDir, error)) return Fail(kExitFailed, "demo: " + error);
    const std::vector<std::string> problems = ModulesDirProblems(modulesDir);
    for (const std::string& problem : problems) Fail(kExitFailed, "demo: " + problem);
    if (!problems.empty()) return kExitFailed;

    std::signal(SIGINT, NoteInterrupt);
    std::signal(SIGTERM, NoteInterrupt);
    DemoTree tree;
    if (!tree.Build(modulesDir, "127.0.0.1:" + std::to_string(port), error)) {
        return Fail(kExitFailed, "demo: cannot build the demo tree: " + error);
    }
    if (gInterrupted != 0) return Fail(kExitFailed, "demo: interrupted");
    // RunDaemon reports its own failure on stderr.
    const int status =
        RunDaemon(tree.ConfigPath(), [&tree](const std::string& url) { PrintWelcome(tree, url); });
    return status == 0 ? kExitOk : kExitFailed;
}

}  // namespace orva::cli
