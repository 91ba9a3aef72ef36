// Passwords of system accounts, checked by PAM with the administrator's
// stack (/etc/pam.d/<pam_service>: pam_unix, pam_sss, whatever it holds):
// pam_authenticate, then pam_acct_mgmt (an expired or locked account is
// refused; a password that must be changed first too, since no one could
// change it here).
//
// Each check runs in a child process of its own, "orva-daemon --child
// pam", started by fork and exec from the master's checking thread. A PAM
// call cannot be interrupted, and a module may wait on a network without
// end; a process can be killed. So the child is a subreaper
// (PR_SET_CHILD_SUBREAPER) that runs PAM in a child of its own: every
// orphan of what PAM starts (pam_exec's programs, whatever session or
// group they make) comes back to it, and when the check ends, or at the
// time limit when the master sends it SIGTERM, it kills and reaps
// everything below it before it answers or ends. A timed-out check counts
// as such. The child holds no copy of the master's memory; it gets the
// service, the user and the password on its socket, hands the password to
// PAM through the conversation, wipes its copies, waits out the delay PAM
// asks for after a failure whatever refused (PAM itself waits only when
// pam_authenticate fails, so that an expired account would answer at once
// after the right password), and answers one byte: accepted or not. Nothing else comes back, and it logs nothing of its
// own.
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
