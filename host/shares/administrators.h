// Who is an administrator: a user the configuration's "administrators"
// names, or a member (primary or supplementary group) of a group it names,
// as the account has them now (identity/system_accounts.h). Nobody when
// the key is absent. Only an administrator's request may run ORVA.Admin,
// which manages snapshots with the host's rights (host/admin/).
#pragma once

#include "config/config.h"

namespace orva {

bool IsAdministrator(const Config& config, const UserEntry& user);

}  // namespace orva
