/*
 * Decides administrator rights by walking the configured entries until one matches the user by
 * name or by group id.
 */
#include "shares/administrators.h"

#include <algorithm>
#include <optional>

#include "identity/system_accounts.h"

namespace orva {

bool IsAdministrator(const Config& config, const UserEntry& user) {
    for (const AdministratorEntry& entry : config.administrators) {
        if (!entry.user.empty() && entry.user == user.name) return true;
        if (entry.group.empty()) continue;
        // Looked up afresh for each entry; a group that cannot be found matches nobody, and the
        // next entry is tried.
        const std::optional<gid_t> group = LookUpGroup(config, entry.group);
        if (group && (*group == user.gid || std::find(user.groups.begin(), user.groups.end(),
                                                      *group) != user.groups.end())) {
            return true;
        }
    }
    return false;
}

}  // namespace orva
