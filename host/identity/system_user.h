// Users of the system rather than of the configuration: the unprivileged
// user the daemon's front becomes. Looked up by name through the name
// service, and dropped to for good, never to come back.
#pragma once

#include <sys/types.h>

#include <string>

namespace orva {

struct SystemUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// False, with `error` saying why, when the system has no such user or the
// user is root (the point of becoming it is to give root up).
bool LookUpSystemUser(const std::string& name, SystemUser& user, std::string& error);

// Gives up root for good: the user's groups, gid and uid, in that order
// (each step needs the privilege the next one drops), then checks that no
// id of the process is left behind and that root cannot be taken back.
// False with `error` when any of it fails; the process must then end.
bool BecomeForGood(const SystemUser& user, std::string& error);

}  // namespace orva
