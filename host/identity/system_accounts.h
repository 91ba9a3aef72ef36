// The web users, and the groups that access lists and allowed_groups name,
// from wherever "accounts" says: the configuration's "users" and "groups",
// or the system's name service (getpwnam_r, getgrouplist, getgrnam_r:
// whatever NSS serves, SSSD included; the configuration's "groups" still
// name gids first). A system account is looked up again each time it is
// used, so that an account removed, taken out of allowed_groups or moved
// to other groups in the system has here what it has there, within a
// second (RequestAccount).
//
// A system account is refused when its name is not exactly the name
// asked for (no alias, no case folding: access lists and sessions name
// accounts as typed), when it has uid 0, gid 0 or group 0, when its uid
// is below UID_MIN (/etc/login.defs, 1000 without it) and it is not in
// system_users, and when allowed_groups is set and it is in none of them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "config/config.h"

namespace orva {

// The account `name` has now, or none.
std::optional<UserEntry> LookUpAccount(const Config& config, const std::string& name);

// The gid of the group `name`, or none.
std::optional<gid_t> LookUpGroup(const Config& config, const std::string& name);

// The account of the request being served (CurrentRequest's user, in
// CurrentConfig): looked up at its first use in the request and kept until
// the request ends, so that the identity switch and the privilege checks of
// one request agree. A system account's answer serves the process's
// requests for a second (at most 256 names), so that a change in the
// system counts here within a second. Null outside a request, or when the
// user has no account (any more).
const UserEntry* RequestAccount();

}  // namespace orva
