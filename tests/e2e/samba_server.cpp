/*
 * Writes a private smb.conf, forks smbd on it and polls with smbclient until a connection
 * succeeds. Start hands out a server only after that first answer; an earlier return drops the
 * half-built object, and its destructor stops the child if one is still recorded in pid_. Client
 * and Versions then reuse the config_ and port_ that Start filled in.
 */
#include "samba_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "btrfs_volume.h"
#include "free_port.h"

namespace orva::testing {

namespace {

constexpr const char kSmbd[] = "/usr/sbin/smbd";
constexpr const char kSmbclient[] = "/usr/bin/smbclient";

}  // namespace

bool SambaInstalled() { return access(kSmbd, X_OK) == 0 && access(kSmbclient, X_OK) == 0; }

std::unique_ptr<SambaServer> SambaServer::Start(const std::string& shares, std::string& reason) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<SambaServer> server(new SambaServer());
    if (!server->dir_.ok()) {
        reason = "no scratch folder";
        return nullptr;
    }
    server->port_ = FreePort();
    const std::string& dir = server->dir_.path();
    std::ostringstream global;
    global << "[global]\n"
           << "   server role = standalone server\n"
           << "   interfaces = 127.0.0.1\n"
           << "   bind interfaces only = yes\n"
           << "   smb ports = " << server->port_ << "\n";
    // The option name is derived from the folder: "private" gives "private dir", "lock" gives
    // "lock directory", and "state" takes the last branch to "state directory".
    for (const char* folder : {"private", "lock", "state", "cache", "pid", "ncalrpc"}) {
        const std::string path = dir + "/" + folder;
        mkdir(path.c_str(), 0755);
        global << "   "
               << (std::string(folder) == "lock"      ? "lock directory"
                   : std::string(folder) == "private" ? "private dir"
                   : std::string(folder) == "ncalrpc" ? "ncalrpc dir"
                                                      : std::string(folder) + " directory")
               << " = " << path << "\n";
    }
    global << "   passdb backend = tdbsam:" << dir << "/private/passdb.tdb\n"
           << "   log file = " << dir << "/smbd.log\n"
           << "   load printers = no\n"
           << "   printcap name = /dev/null\n"
           << "   disable spoolss = yes\n"
           << "   map to guest = bad user\n"
           << "   guest account = nobody\n"
           << "   guest ok = yes\n";
    server->config_ = dir + "/smb.conf";
    if (!WriteFile(server->config_, global.str() + shares)) {
        reason = "cannot write " + server->config_;
        return nullptr;
    }
    const std::string log = dir + "/smbd.out";
    server->pid_ = fork();
    if (server->pid_ == 0) {
        // O_CLOEXEC closes this descriptor at exec, while the dup2 copies do not inherit the flag
        // and stay open as smbd's output.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        // A process group of its own (smbd makes it): at its end smbd
        // signals its whole group, which must not hold the test.
        execl(kSmbd, kSmbd, "--foreground", "--debug-stdout", "-s", server->config_.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit runs no destructors or exit handlers of the copied
        // test process, so the parent's scratch folders survive.
        _exit(127);
    }
    if (server->pid_ < 0) {
        reason = "fork failed";
        return nullptr;
    }
    // Until it answers a connection, or ends; a bound on the tries, not
    // on the time, so that a slow machine only waits longer.
    for (int tries = 0; tries < 600; ++tries) {
        int status = 0;
        if (waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
            // The child is reaped here, so its pid may be reused; -1 keeps the destructor from
            // signalling it.
            server->pid_ = -1;
            reason = "smbd ended at its start: " + ReadFile(log) + ReadFile(dir + "/smbd.log");
            return nullptr;
        }
        // smbd provides IPC$ itself, so the probe does not depend on the sections in `shares`.
        if (server->Client("IPC$", "").status == 0) return server;
        usleep(100 * 1000);
    }
    reason = "smbd never answered: " + ReadFile(log);
    return nullptr;
}

SambaServer::~SambaServer() {
    // Skips -1, which kill would take as every process it may signal. Waiting here ends smbd
    // before dir_, a member, is destroyed.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

CommandResult SambaServer::Client(const std::string& share, const std::string& commands) const {
    std::vector<std::string> args = {
        "-s", config_, "-p", std::to_string(port_), "-N", "//127.0.0.1/" + share};
    if (!commands.empty()) args.insert(args.end(), {"-c", commands});
    return RunProgram(kSmbclient, args);
}

std::vector<std::string> SambaServer::Versions(const std::string& share,
                                               const std::string& file) const {
    const CommandResult result = Client(share, "allinfo \"" + file + "\"");
    std::vector<std::string> versions;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Matches only at the start of a line. The exit status is not consulted, so a failed call
        // that prints no such line gives an empty list, like a file without versions.
        if (line.rfind("@GMT-", 0) == 0) versions.push_back(line);
    }
    return versions;
}

}  // namespace orva::testing
