#include "identity/identity.h"

#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orva {

bool ProcessIdentity::operator==(const ProcessIdentity& other) const {
    return realUid == other.realUid && effectiveUid == other.effectiveUid &&
           savedUid == other.savedUid && realGid == other.realGid &&
           effectiveGid == other.effectiveGid && savedGid == other.savedGid &&
           groups == other.groups && umask == other.umask;
}

ProcessIdentity ReadProcessIdentity() {
    ProcessIdentity identity{};
    getresuid(&identity.realUid, &identity.effectiveUid, &identity.savedUid);
    getresgid(&identity.realGid, &identity.effectiveGid, &identity.savedGid);
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        identity.groups.resize(static_cast<size_t>(count));
        const int read = getgroups(count, identity.groups.data());
        identity.groups.resize(static_cast<size_t>(std::max(read, 0)));
    }
    std::sort(identity.groups.begin(), identity.groups.end());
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
    return "uid " + std::to_string(identity.realUid) + "/" +
           std::to_string(identity.effectiveUid) + "/" +
           std::to_string(identity.savedUid) + " gid " +
           std::to_string(identity.realGid) + "/" +
           std::to_string(identity.effectiveGid) + "/" +
           std::to_string(identity.savedGid) + " groups [" + groups +
           "] umask " + mask;
}

bool RestoreProcessIdentity(const ProcessIdentity& saved, std::string& error) {
    const ProcessIdentity now = ReadProcessIdentity();
    if (now.effectiveUid != saved.effectiveUid) {
        if (seteuid(saved.effectiveUid) != 0) {
            error = std::string("cannot restore the effective uid: ") + std::strerror(errno);
        }
    }
    if (now.groups != saved.groups &&
        setgroups(saved.groups.size(), saved.groups.data()) != 0 && error.empty()) {
        error = std::string("cannot restore the groups: ") + std::strerror(errno);
    }
    if (now.effectiveGid != saved.effectiveGid &&
        setegid(saved.effectiveGid) != 0 && error.empty()) {
        error = std::string("cannot restore the effective gid: ") + std::strerror(errno);
    }
    ::umask(saved.umask);
    const ProcessIdentity after = ReadProcessIdentity();
    if (!(after == saved)) {
        if (error.empty()) error = "identity not restored";
        error += ": expected " + Describe(saved) + ", have " + Describe(after);
        return false;
    }
    error.clear();
    return true;
}

ScopedHostRights::ScopedHostRights() : uid_(geteuid()), gid_(getegid()) {
    if (uid_ == getuid() && gid_ == getgid()) return;
    switched_ = true;
    ok_ = seteuid(getuid()) == 0 && setegid(getgid()) == 0;
}

ScopedHostRights::~ScopedHostRights() {
    if (!switched_) return;
    // The gid first, while the host's rights still allow it.
    if (setegid(gid_) != 0 || seteuid(uid_) != 0 || geteuid() != uid_ ||
        getegid() != gid_) {
        // Going on would serve the rest of the request with the host's rights
        // instead of the user's.
        syslog(LOG_CRIT, "cannot return to uid %u gid %u after reading host state: %m",
               static_cast<unsigned>(uid_), static_cast<unsigned>(gid_));
        std::abort();
    }
}

}  // namespace orva
