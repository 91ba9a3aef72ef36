#include "server/children.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/text.h"

namespace orva {

pid_t Children::Spawn(const std::string& role, UniqueFd& ours, std::string& error,
                      const ChildPrivileges& privileges) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = ErrnoText("cannot make the " + role + "'s socket");
        return -1;
    }
    // Everything the child needs is made before fork: after it, in the
    // child, only what is safe between fork and exec.
    char self[] = "/proc/self/exe";
    const std::string program = "orva-daemon";
    std::vector<char> name(program.begin(), program.end());
    name.push_back('\0');
    char child[] = "--child";
    std::vector<char> roleText(role.begin(), role.end());
    roleText.push_back('\0');
    char* const argv[] = {name.data(), child, roleText.data(), nullptr};
    const pid_t master = getpid();
    std::fflush(stderr);

    const pid_t pid = fork();
    if (pid < 0) {
        error = ErrnoText("cannot start the " + role);
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    if (pid == 0) {
        // The limit while still root, who may raise the hard one; then the
        // groups, gid and uid, in that order (each step needs the privilege
        // the next one drops).
        if (privileges.limitFiles && setrlimit(RLIMIT_NOFILE, &privileges.files) != 0) {
            // A root without CAP_SYS_RESOURCE (in a container, say) may not
            // raise the hard limit: as far as the hard limit goes, then. The
            // child says what that leaves it (the front does).
            rlimit held{};
            if (getrlimit(RLIMIT_NOFILE, &held) == 0 && held.rlim_cur < privileges.files.rlim_cur) {
                held.rlim_cur = std::min(privileges.files.rlim_cur, held.rlim_max);
                setrlimit(RLIMIT_NOFILE, &held);
            }
        }
        if (privileges.drop &&
            (setgroups(privileges.groups.size(), privileges.groups.data()) != 0 ||
             setresgid(privileges.gid, privileges.gid, privileges.gid) != 0 ||
             setresuid(privileges.uid, privileges.uid, privileges.uid) != 0)) {
            _exit(1);
        }
        // After the change of ids, which clears it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != master) _exit(1);
        // The master blocks the signals it reads from a signalfd; a mask is
        // inherited through exec.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2 onto itself would keep the close-on-exec flag.
        if (pair[1] == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(pair[1], 3) != 3) _exit(1);
        close_range(4, ~0U, 0);
        execv(self, argv);
        _exit(127);
    }
    close(pair[1]);
    ours.reset(pair[0]);
    running_[pid] = role;
    return pid;
}

std::vector<std::pair<pid_t, int>> Children::Reap() {
    std::vector<std::pair<pid_t, int>> ended;
    // By pid: `orva demo` runs the daemon inside a process that may have
    // children of its own.
    for (auto it = running_.begin(); it != running_.end();) {
        int status = 0;
        const pid_t got = waitpid(it->first, &status, WNOHANG);
        if (got == 0) {
            ++it;
            continue;
        }
        if (got > 0) ended.emplace_back(it->first, status);
        it = running_.erase(it);
    }
    return ended;
}

void Children::Signal(pid_t pid, int number) const {
    if (running_.count(pid) != 0) kill(pid, number);
}

void Children::SignalAll(int number) const {
    for (const auto& entry : running_) kill(entry.first, number);
}

std::string DescribeEnd(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace orva
