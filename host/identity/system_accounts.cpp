#include "identity/system_accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/atomic_file.h"
#include "common/text.h"
#include "context/process_context.h"

namespace orva {

namespace {

constexpr char kLoginDefs[] = "/etc/login.defs";
constexpr uid_t kDefaultUidMin = 1000;
// getgrouplist's answer for a member of more groups than this is refused
// rather than grown without end: the kernel takes at most 65536.
constexpr int kMaxGroups = 65536;
// Past this the name service's entry is refused as unusable.
constexpr size_t kMaxEntryBuffer = 1 << 20;

uid_t UidMinOf(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    uid_t found = kDefaultUidMin;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, value;
        long long number = -1;
        if (words >> key >> value && key == "UID_MIN" && ParseInteger(value, number) &&
            number >= 0 && number < static_cast<long long>(static_cast<uid_t>(-1))) {
            found = static_cast<uid_t>(number);
        }
    }
    return found;
}

// UID_MIN as /etc/login.defs has it now: read again when the file changed
// (a stat per lookup), shared by the master's checking threads.
uid_t UidMin() {
    static std::mutex mutex;
    static struct stat seen {};
    static uid_t value = kDefaultUidMin;
    struct stat now {};
    const bool exists = stat(kLoginDefs, &now) == 0;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!exists) return kDefaultUidMin;
    if (now.st_ino != seen.st_ino || now.st_dev != seen.st_dev || now.st_size != seen.st_size ||
        now.st_mtim.tv_sec != seen.st_mtim.tv_sec || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec) {
        std::string text, error;
        bool missing = false;
        value = ReadWholeFile(kLoginDefs, text, missing, error) ? UidMinOf(text) : kDefaultUidMin;
        seen = now;
    }
    return value;
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The groups NSS gives `name`, its primary group `gid` among them.
bool GroupList(const std::string& name, gid_t gid, std::vector<gid_t>& groups) {
    int count = 64;
    for (;;) {
        groups.resize(static_cast<size_t>(count));
        int asked = count;
        if (getgrouplist(name.c_str(), gid, groups.data(), &asked) >= 0) {
            groups.resize(static_cast<size_t>(asked));
            return true;
        }
        if (asked <= count || asked > kMaxGroups) return false;
        count = asked;
    }
}

// getpwnam_r or getgrnam_r, with a buffer that grows while the entry
// does not fit; null when there is none (or it will not fit in 1 MiB).
// The entry's texts live in `buffer`.
template <typename Entry>
const Entry* FindEntry(int (*lookup)(const char*, Entry*, char*, size_t, Entry**),
                       const std::string& name, Entry& entry, std::vector<char>& buffer) {
    buffer.assign(16384, '\0');
    Entry* found = nullptr;
    int problem = 0;
    while ((problem = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < kMaxEntryBuffer) {
        buffer.resize(buffer.size() * 2);
    }
    return problem == 0 ? found : nullptr;
}

std::optional<UserEntry> LookUpSystemAccount(const Config& config, const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes) return std::nullopt;
    std::vector<char> buffer;
    passwd entry{};
    const passwd* found = FindEntry(getpwnam_r, name, entry, buffer);
    if (found == nullptr || name != found->pw_name) return std::nullopt;
    // A request runs with the account's ids: uid 0 would read and write
    // every file, gid 0 and group 0 root's group's; (uid_t)-1 is no id.
    const uid_t uid = found->pw_uid;
    const gid_t gid = found->pw_gid;
    if (uid == 0 || gid == 0 || uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1)) {
        return std::nullopt;
    }
    if (uid < UidMin() && !Listed(config.accounts.systemUsers, name)) return std::nullopt;
    UserEntry account;
    account.name = name;
    account.uid = uid;
    account.gid = gid;
    if (!GroupList(name, gid, account.groups)) return std::nullopt;
    if (std::find(account.groups.begin(), account.groups.end(), 0) != account.groups.end()) {
        return std::nullopt;
    }
    const std::vector<std::string>& allowed = config.accounts.allowedGroups;
    if (!allowed.empty() &&
        std::none_of(allowed.begin(), allowed.end(), [&](const std::string& group) {
            const std::optional<gid_t> id = LookUpGroup(config, group);
            return id && std::find(account.groups.begin(), account.groups.end(), *id) !=
                             account.groups.end();
        })) {
        return std::nullopt;
    }
    return account;
}

}  // namespace

std::optional<UserEntry> LookUpAccount(const Config& config, const std::string& name) {
    if (config.accounts.source == AccountSource::System) return LookUpSystemAccount(config, name);
    const UserEntry* user = config.FindUser(name);
    if (user == nullptr) return std::nullopt;
    return *user;
}

std::optional<gid_t> LookUpGroup(const Config& config, const std::string& name) {
    if (const GroupEntry* group = config.FindGroup(name)) return group->gid;
    if (config.accounts.source != AccountSource::System || name.empty()) return std::nullopt;
    std::vector<char> buffer;
    group entry{};
    const group* found = FindEntry(getgrnam_r, name, entry, buffer);
    if (found == nullptr || name != found->gr_name) return std::nullopt;
    return found->gr_gid;
}

const UserEntry* RequestAccount() {
    const RequestContext* request = CurrentRequest();
    if (request == nullptr) return nullptr;
    const Config& config = CurrentConfig();
    if (config.accounts.source == AccountSource::Config) return config.FindUser(request->user);
    // A worker serves request after request of the same few users, and a
    // lookup costs more than the rest of a small request (with "files
    // systemd" in nsswitch.conf, some 170 of 640 us a request, measured):
    // an answer is kept for a second, for at most kKeptAccounts names. A
    // process serves one request at a time (process_context.h), and a
    // worker's configuration never changes.
    using Clock = std::chrono::steady_clock;
    constexpr auto kFresh = std::chrono::seconds(1);
    constexpr size_t kKeptAccounts = 256;
    struct Kept {
        std::optional<UserEntry> account;
        Clock::time_point at;
    };
    static std::map<std::string, Kept> kept;
    static unsigned long long serial = 0;
    static const Kept* current = nullptr;
    if (serial != RequestSerial()) {
        serial = RequestSerial();
        const Clock::time_point now = Clock::now();
        auto found = kept.find(request->user);
        if (found == kept.end() || now - found->second.at >= kFresh) {
            if (found == kept.end() && kept.size() >= kKeptAccounts) {
                for (auto it = kept.begin(); it != kept.end();) {
                    it = now - it->second.at >= kFresh ? kept.erase(it) : std::next(it);
                }
                if (kept.size() >= kKeptAccounts) kept.clear();
            }
            found = kept.insert_or_assign(request->user,
                                          Kept{LookUpSystemAccount(config, request->user), now})
                        .first;
        }
        current = &found->second;
    }
    return current->account ? &*current->account : nullptr;
}

}  // namespace orva
