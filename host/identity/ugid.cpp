// Where a request's identity changes: WfmLibUGIDSet switches the process
// to the login user. Only the effective ids change, so that the host can
// switch back after the request (identity.h).
#include <grp.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <orva/wfm.h>

#include "context/process_context.h"
#include "identity/identity.h"
#include "identity/system_accounts.h"
#include "wfm/c_boundary.h"
#include "wfm/wfm_error.h"

namespace orva {

namespace {

int Refuse(int code, int errnum) {
    SetWfmError(code);
    errno = errnum;
    return -1;
}

// The user's groups as the kernel will hold them: the primary group and
// the supplementary ones, sorted, without repeats.
std::vector<gid_t> GroupsOf(const UserEntry& user) {
    std::vector<gid_t> groups = user.groups;
    groups.push_back(user.gid);
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

// A switch that failed part of the way (the groups changed, the uid did
// not) would leave a caller that goes on running as root with the user's
// groups: the identity the switch found is put back before the failure is
// reported, or the process ends.
int Undo(ProcessIdentity found, int errnum) {
    // The switch leaves the mask alone; it is read here, on the rare way
    // out, rather than on every switch.
    found.umask = ReadProcessIdentity().umask;
    std::string error;
    if (!RestoreProcessIdentity(found, error)) {
        syslog(LOG_CRIT, "identity switch failed half-way and cannot be undone: %s", error.c_str());
        std::abort();
    }
    return Refuse(kWfmIdentitySwitch, errnum);
}

int SwitchTo(const UserEntry& user) {
    const std::vector<gid_t> groups = GroupsOf(user);
    const unsigned long long request = RequestSerial();
    const ProcessIdentity* known = KnownIdentity(request);
    if (known != nullptr && known->effectiveUid == user.uid && known->effectiveGid == user.gid &&
        known->groups == groups) {
        return 0;
    }
    const ProcessIdentity found = known != nullptr ? *known : ReadProcessIds();
    if (found.effectiveUid == user.uid && found.effectiveGid == user.gid &&
        found.groups == groups) {
        return 0;
    }
    // Without root the process can only be itself: the non-root daemon and
    // `orva call` serve the user who runs them, with the groups they have.
    if (found.realUid != 0) {
        if (user.uid == found.realUid && found.effectiveUid == found.realUid) return 0;
        return Refuse(kWfmIdentitySwitch, EPERM);
    }
    // Back to root first when another user's identity is in force; then
    // groups before gid before uid, since each step needs the rights the
    // next one takes away.
    if ((found.effectiveUid != 0 && seteuid(0) != 0) ||
        setgroups(groups.size(), groups.data()) != 0 || setegid(user.gid) != 0 ||
        seteuid(user.uid) != 0) {
        return Undo(found, errno);
    }
    const ProcessIdentity after = ReadProcessIds();
    if (after.effectiveUid != user.uid || after.effectiveGid != user.gid ||
        after.groups != groups) {
        return Undo(found, EPERM);
    }
    NoteIdentityKnown(request, after);
    return 0;
}

}  // namespace

}  // namespace orva

extern "C" int WfmLibUGIDSet(const char* session, const char* user) {
    using namespace orva;
    return CBoundary(-1, [&]() -> int {
        // Only the request's own user, and with a session only its own
        // session: a module cannot borrow another user's rights.
        const RequestContext* request = CurrentRequest();
        if (user == nullptr) return Refuse(kWfmBadArgument, EINVAL);
        if (request == nullptr || request->user != user ||
            (session != nullptr && request->session != session)) {
            return Refuse(kWfmNotRequestUser, EPERM);
        }
        const UserEntry* entry = RequestAccount();
        if (entry == nullptr) return Refuse(kWfmUnknownUser, ENOENT);
        return SwitchTo(*entry);
    });
}
