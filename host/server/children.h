// The master's children. Each starts by fork and exec of this same program
// in a child role ("orva-daemon --child front", "--child worker", or
// "--child pam" for one PAM check), so
// that it begins with a memory of its own, holding nothing of the master's:
// no password hash, no session id, no other child's channel. Descriptor 3
// is its one channel; it dies with the master (PR_SET_PDEATHSIG).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace orva {

// What the master gives a child up before it runs any code of its own
// (between fork and exec, where only system calls are safe): root, for
// the user's ids and groups for good, and a descriptor limit raised past
// what the user could raise it to. Found before the fork.
struct ChildPrivileges {
    bool drop = false;  // become uid/gid/groups; else stay as the master is
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool limitFiles = false;  // set RLIMIT_NOFILE to `files`; else as inherited
    rlimit files{};
};

class Children {
public:
    // Starts a child in `role` on a new socket pair; `ours` is set to the
    // other end. -1 with `error` set when no child could be made. A child
    // that cannot take `privileges` exits 1 before exec.
    pid_t Spawn(const std::string& role, UniqueFd& ours, std::string& error,
                const ChildPrivileges& privileges = ChildPrivileges());

    // The children that ended since the last call: pid and wait status.
    std::vector<std::pair<pid_t, int>> Reap();

    void Signal(pid_t pid, int number) const;
    void SignalAll(int number) const;
    bool empty() const { return running_.empty(); }
    size_t size() const { return running_.size(); }

private:
    std::map<pid_t, std::string> running_;  // pid, role
};

// "exit status 1", "signal Killed", for log lines.
std::string DescribeEnd(int status);

}  // namespace orva
