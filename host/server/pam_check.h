// Passwords of system accounts, checked by PAM with the administrator's
// stack (/etc/pam.d/<pam_service>: pam_unix, pam_sss, whatever it holds):
// pam_authenticate, then pam_acct_mgmt (an expired or locked account is
// refused; a password that must be changed first too, since no one could
// change it here).
//
// Each check runs in a child process of its own, "orva-daemon --child
// pam", started by fork and exec from the master's checking thread and in
// a process group of its own. A PAM call cannot be interrupted, and a
// module may wait on a network without end; a child can be killed. At the
// time limit its whole group is (what pam_exec started with it), and the
// check counts as timed out. The child holds no copy of the master's
// memory; it gets the service, the user and the password on its socket,
// hands the password to PAM through the conversation, wipes its copies,
// and answers one byte: accepted or not. Nothing else comes back, and it
// logs nothing of its own.
#pragma once

#include <chrono>
#include <string>

namespace orva {

enum class PamVerdict { Accepted, Refused, TimedOut };

// Checks `password` for `user` through `service`, waiting at most
// `timeout`. Refused also when the child cannot be started or ends
// without answering.
PamVerdict CheckWithPam(const std::string& service, const std::string& user,
                        const std::string& password, std::chrono::milliseconds timeout);

// The child's side, on its socket `fd`. Exit status 0 once it answered.
int RunPamCheck(int fd);

}  // namespace orva
