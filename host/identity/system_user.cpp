/*
 * Turns a user name into ids, lists that user's groups, and tests whether the running process
 * holds those ids irrevocably. The lookup fills the SystemUser that the other two functions take.
 * No state is kept between calls; each failure returns false with its text in `error`.
 */
#include "identity/system_user.h"
#include "common/text.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orva {

bool LookUpSystemUser(const std::string& name, SystemUser& user, std::string& error) {
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int problem = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // An absent name gives a null `found` with `problem` 0, so the errno text is added only when
    // the lookup itself failed.
    if (found == nullptr) {
        error = "no user \"" + name + "\" on this system" +
                (problem != 0 ? std::string(" (") + std::strerror(problem) + ")" : "");
        return false;
    }
    if (found->pw_uid == 0) {
        error = "\"" + name + "\" is root; it cannot be the user that gives root up";
        return false;
    }
    user = {name, found->pw_uid, found->pw_gid};
    return true;
}

bool GroupsOf(const SystemUser& user, std::vector<gid_t>& groups, std::string& error) {
    int count = 32;
    for (int tries = 0; tries < 4; ++tries) {
        groups.resize(static_cast<size_t>(count));
        const int wanted = count;
        if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return true;
        }
        // On a short array getgrouplist puts the needed size in `count`: with 50 groups, 32
        // becomes 50 and the next try fits. Without growth a retry cannot help.
        if (count <= wanted) break;
    }
    error = "cannot list the groups of \"" + user.name + "\"";
    return false;
}

bool IsUserForGood(const SystemUser& user, std::string& error) {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    const bool ids = getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 &&
                     ruid == user.uid && euid == user.uid && suid == user.uid && rgid == user.gid &&
                     egid == user.gid && sgid == user.gid;
    // setuid(0) is attempted only once all six ids match; if it succeeds, the process has changed
    // its uid.
    if (!ids || setuid(0) == 0) {
        error = "the front is not \"" + user.name +
                "\" for good: it keeps another id or can take root back";
        return false;
    }
    return true;
}

}  // namespace orva
