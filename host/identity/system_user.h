// Users of the system rather than of the configuration: the unprivileged
// user the daemon's front becomes. Looked up by name through the name
// service; the master makes the front that user, for good, between fork
// and exec (server/children.h), and the front checks that it is.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orva {

struct SystemUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// False, with `error` saying why, when the system has no such user or the
// user is root (the point of becoming it is to give root up).
bool LookUpSystemUser(const std::string& name, SystemUser& user, std::string& error);

// The user's groups (its own gid among them), for a child that is to
// become the user before it runs any code of its own: looked up before
// the fork, since after it nothing may look up a name. False with `error`.
bool GroupsOf(const SystemUser& user, std::vector<gid_t>& groups, std::string& error);

// Whether the process is `user` for good: every uid and gid of it the
// user's, and root not to be taken back. False with `error` saying what is
// left; the process must then end.
bool IsUserForGood(const SystemUser& user, std::string& error);

}  // namespace orva
