// The master's children. Each starts by fork and exec of this same program
// in a child role ("orva-daemon --child front", "--child worker", or
// "--child pam" for one PAM check), so
// that it begins with a memory of its own, holding nothing of the master's:
// no password hash, no session id, no other child's channel. Descriptor 3
// is its one channel; it dies with the master (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace orva {

class Children {
public:
    // Starts a child in `role` on a new socket pair; `ours` is set to the
    // other end. -1 with `error` set when no child could be made.
    pid_t Spawn(const std::string& role, UniqueFd& ours, std::string& error);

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
