// The process's identity around a request. The module switches the
// effective user, group and supplementary groups to the login user's
// (WfmLibUGIDSet); real and saved ids stay the host's, so the host can
// switch back after the request and must then prove that it did.
//
// One rule for every change of identity: it completes, or it is undone
// before its failure is reported, or the process ends. WfmLibUGIDSet puts
// back the identity it found when a step fails part of the way, and aborts
// when even that fails; ScopedHostRights aborts when it cannot return to
// the user; after a request the host restores and re-reads the identity,
// and a process that is not back exactly serves no further request (a
// worker reports it and exits, `orva call` exits 3).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orva {

struct ProcessIdentity {
    uid_t realUid, effectiveUid, savedUid;
    gid_t realGid, effectiveGid, savedGid;
    std::vector<gid_t> groups;  // sorted
    mode_t umask;

    bool operator==(const ProcessIdentity& other) const;
};

// Reads the identity and file-creation mask as the kernel has them now.
ProcessIdentity ReadProcessIdentity();
// The same without the mask (left 0), which takes two more system calls:
// for checks of the ids alone.
ProcessIdentity ReadProcessIds();

// One line describing `identity`, for error messages.
std::string Describe(const ProcessIdentity& identity);

// Switches back to `saved`: where root is in reach, to root first (only
// root may change groups and gid), then the supplementary groups, the
// effective gid and last the effective uid, each step taken whatever the
// module left; without root only what differs, back. Restores the mask
// (a call that cannot fail); then re-reads the ids. False, with `error`
// set to the first failure, when the process is not back to exactly
// `saved`: it must not serve another request.
bool RestoreProcessIdentity(const ProcessIdentity& saved, std::string& error);

// The ids in force, known within one request without another read until
// the identity is restored: the host's own as a request begins
// (ServeRequest, which proves them again at its end), then the user's once
// a switch to them is made and proven by re-reading them. The switch reads
// them from here, and the same switch asked for again within the request
// (a module's frame and then its handler each ask) is known to hold.
// `request` is RequestSerial()'s; RestoreProcessIdentity forgets them.
void NoteIdentityKnown(unsigned long long request, const ProcessIdentity& ids);
// The ids noted for `request`, or null.
const ProcessIdentity* KnownIdentity(unsigned long long request);

// For its lifetime, the process runs with the host's own rights (effective
// uid and gid set to the real ones), then returns to the identity it found. The one place where the
// services read or write the host's own state files after a request switched to a user. A no-op
// when the effective identity already is the real one.
class ScopedHostRights {
public:
    ScopedHostRights();
    ~ScopedHostRights();
    ScopedHostRights(const ScopedHostRights&) = delete;
    ScopedHostRights& operator=(const ScopedHostRights&) = delete;

    // False when the switch to the host's rights failed; the caller must not
    // go on as if it had them.
    bool ok() const { return ok_; }

private:
    bool ok_ = true;
    bool switched_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace orva
