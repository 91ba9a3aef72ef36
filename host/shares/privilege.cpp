/*
 * Works out a user's access to a share from its access list, and answers for C callers whether the
 * current request's user may see a share at all. The path is needed just for its share name, but a
 * malformed component further down still denies.
 */
#include <algorithm>
#include <exception>
#include <optional>

#include <orva/share.h>

#include "wfm/c_boundary.h"
#include "wfm/wfm_error.h"

#include "context/process_context.h"
#include "identity/system_accounts.h"
#include "shares/share_path.h"

namespace orva {

Access AccessOf(const Config& config, const UserEntry& user, const ShareEntry& share) {
    Access best = Access::None;
    for (const AclEntry& entry : share.acl) {
        bool applies = entry.user == user.name;
        // An entry that names a group is judged by the group alone, replacing the name match
        // above; an unknown group applies to nobody.
        if (!entry.group.empty()) {
            const std::optional<gid_t> group = LookUpGroup(config, entry.group);
            applies = group && (*group == user.gid || std::find(user.groups.begin(),
                                                                user.groups.end(),
                                                                *group) != user.groups.end());
        }
        if (!applies) continue;
        // Ends the walk whatever was granted before, so the order of entries does not matter. A
        // group's "none" merely adds nothing.
        if (!entry.user.empty() && entry.access == Access::None) return Access::None;
        // Relies on the Access values being declared in rising order, with None lowest.
        best = std::max(best, entry.access);
    }
    return best;
}

}  // namespace orva

extern "C" int CheckShareListPrivilege(const char* user, const char* session, const char* path) {
    using namespace orva;
    return CBoundary(0, [&]() -> int {
        // Only for the request's own user on its own session.
        const RequestContext* request = CurrentRequest();
        if (user == nullptr || session == nullptr || path == nullptr || request == nullptr ||
            request->user != user || request->session != session) {
            return 0;
        }
        std::string shareName;
        std::vector<std::string> below;
        if (SplitSharePath(path, shareName, below) != kWfmOk) return 0;
        const Config& config = CurrentConfig();
        const UserEntry* entry = RequestAccount();
        const ShareEntry* share = config.FindShare(shareName);
        if (entry == nullptr || share == nullptr) return 0;
        return AccessOf(config, *entry, *share) != Access::None ? 1 : 0;
    });
}
