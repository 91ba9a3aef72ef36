#include "identity/identity.h"
#include "common/text.h"

#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace orva {

bool ProcessIdentity::operator==(const ProcessIdentity& other) const {
    return realUid == other.realUid && effectiveUid == other.effectiveUid &&
           savedUid == other.savedUid && realGid == other.realGid &&
           effectiveGid == other.effectiveGid && savedGid == other.savedGid &&
           groups == other.groups && umask == other.umask;
}

ProcessIdentity ReadProcessIds() {
    ProcessIdentity identity{};
    getresuid(&identity.realUid, &identity.effectiveUid, &identity.savedUid);
    getresgid(&identity.realGid, &identity.effectiveGid, &identity.savedGid);
    // One call for the usual few groups; asking for the count first would
    // make it two on every read.
    gid_t few[32];
    const int got = getgroups(static_cast<int>(std::size(few)), few);
    if (got >= 0) {
        identity.groups.assign(few, few + got);
    } else {
        const int count = getgroups(0, nullptr);
        if (count > 0) {
            identity.groups.resize(static_cast<size_t>(count));
            const int read = getgroups(count, identity.groups.data());
            identity.groups.resize(static_cast<size_t>(std::max(read, 0)));
        }
    }
    std::sort(identity.groups.begin(), identity.groups.end());
    return identity;
}

ProcessIdentity ReadProcessIdentity() {
    ProcessIdentity identity = ReadProcessIds();
    // The mask can only be read by setting it; a process serves one request
    // at a time, so nothing runs in between.
    identity.umask = ::umask(022);
    ::umask(identity.umask);
    return identity;
}

std::string Describe(const ProcessIdentity& identity) {
    std::string groups;
    for (const gid_t gid : identity.groups) {
        groups += (groups.empty() ? "" : ",") + std::to_string(gid);
    }
    char mask[8];
    std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(identity.umask));
    return "uid " + std::to_string(identity.realUid) + "/" + std::to_string(identity.effectiveUid) +
           "/" + std::to_string(identity.savedUid) + " gid " + std::to_string(identity.realGid) +
           "/" + std::to_string(identity.effectiveGid) + "/" + std::to_string(identity.savedGid) +
           " groups [" + groups + "] umask " + mask;
}

namespace {

// The ids known to be in force; request 0 is none (serials start at 1).
struct Known {
    unsigned long long request = 0;
    ProcessIdentity ids{};
};
Known& KnownIds() {
    static Known known;
    return known;
}

}  // namespace

void NoteIdentityKnown(unsigned long long request, const ProcessIdentity& ids) {
    KnownIds() = {request, ids};
}

const ProcessIdentity* KnownIdentity(unsigned long long request) {
    const Known& known = KnownIds();
    return known.request != 0 && known.request == request ? &known.ids : nullptr;
}

bool RestoreProcessIdentity(const ProcessIdentity& saved, std::string& error) {
    KnownIds().request = 0;
    // The first failure is the one worth reporting; a message the caller
    // left in `error` is not.
    error.clear();
    const auto note = [&error](const char* what) {
        if (error.empty()) error = ErrnoText(what);
    };
    if (saved.realUid == 0 || saved.savedUid == 0) {
        // Root is in reach through the real or saved uid: every step is
        // taken, whatever the module left, with no read to decide which
        // (each is one call, as a read is). Groups and gid change only as
        // root, so from one user's identity to another's the way leads
        // through root.
        if (seteuid(0) != 0) note("cannot regain root to restore the groups");
        if (setgroups(saved.groups.size(), saved.groups.data()) != 0) {
            note("cannot restore the groups");
        }
        if (setegid(saved.effectiveGid) != 0) note("cannot restore the effective gid");
        if (saved.effectiveUid != 0 && seteuid(saved.effectiveUid) != 0) {
            note("cannot restore the effective uid");
        }
    } else {
        // Without root the process can only be itself; only what differs
        // is changed, and only back.
        const ProcessIdentity now = ReadProcessIds();
        if (now.groups != saved.groups &&
            setgroups(saved.groups.size(), saved.groups.data()) != 0) {
            note("cannot restore the groups");
        }
        if (now.effectiveGid != saved.effectiveGid && setegid(saved.effectiveGid) != 0) {
            note("cannot restore the effective gid");
        }
        if (now.effectiveUid != saved.effectiveUid && seteuid(saved.effectiveUid) != 0) {
            note("cannot restore the effective uid");
        }
    }
    // Setting the mask cannot fail: once set it is known, and only the ids
    // need reading back.
    ::umask(saved.umask);
    ProcessIdentity after = ReadProcessIds();
    after.umask = saved.umask;
    if (!(after == saved)) {
        if (error.empty()) error = "identity not restored";
        error += ": expected " + Describe(saved) + ", have " + Describe(after);
        return false;
    }
    error.clear();
    return true;
}

ScopedHostRights::ScopedHostRights() {
    uid_t realUid, savedUid;
    gid_t realGid, savedGid;
    getresuid(&realUid, &uid_, &savedUid);
    getresgid(&realGid, &gid_, &savedGid);
    if (uid_ == realUid && gid_ == realGid) return;
    switched_ = true;
    ok_ = seteuid(realUid) == 0 && setegid(realGid) == 0;
}

ScopedHostRights::~ScopedHostRights() {
    if (!switched_) return;
    // The gid first, while the host's rights still allow it.
    if (setegid(gid_) != 0 || seteuid(uid_) != 0 || geteuid() != uid_ || getegid() != gid_) {
        // Going on would serve the rest of the request with the host's rights
        // instead of the user's.
        syslog(LOG_CRIT, "cannot return to uid %u gid %u after reading host state: %m",
               static_cast<unsigned>(uid_), static_cast<unsigned>(gid_));
        std::abort();
    }
}

}  // namespace orva
