/*
 * Turns the host's JSON configuration into a checked Config, and a Config back into text. The text
 * becomes a JSON tree, which ParseRoot walks with one shared Checker that collects mistakes
 * instead of stopping at the first. A half-filled Config passes from step to step, and later steps
 * look up what earlier ones stored: the account source, the groups and the users must be in place
 * before access lists and administrators are read. The caller's Config is assigned only once no
 * mistake is left, so a failed load leaves it as it was. A new password hash is written through
 * the JSON tree, not through a Config.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include <json/json.h>

#include "common/atomic_file.h"
#include "common/json.h"
#include "common/safe_file.h"
#include "common/text.h"

namespace orva {

namespace {

// A problem found while checking the file: where in the document, and what.
struct ConfigError {
    // Empty for a mistake of the document as a whole; ParseRoot then leaves the place out of the
    // message.
    std::string where;
    std::string what;
};

using Keys = std::set<std::string>;

// Keys is an ordered set, so the known keys come out alphabetically in a message, whatever order
// the caller listed them in.
std::string Join(const Keys& keys) {
    std::string text;
    for (const std::string& key : keys) {
        if (!text.empty()) text += ", ";
        text += key;
    }
    return text;
}

// Refuses keys the host does not know: a misspelt key must not be ignored
// silently, least of all in an access list.
void CheckKeys(const Json::Value& object, const std::string& where, const Keys& allowed,
               std::vector<ConfigError>& errors) {
    for (const std::string& key : object.getMemberNames()) {
        if (allowed.count(key) == 0) {
            errors.push_back({where, "unknown key \"" + key + "\" (known: " + Join(allowed) + ")"});
        }
    }
}

// Where a field sits in the document: "shares[0].path", or "listen" at the
// top level (not ".listen").
std::string Field(const std::string& where, const char* key) {
    return where.empty() ? std::string(key) : where + "." + key;
}

// Checks the text alone and never touches the disk. "/" passes, since nothing is left to split
// after the first character; "/srv/../etc" fails at its second part, and "/srv//data" at the empty
// part between the slashes.
bool IsCleanAbsolutePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    // Needed beside the loop below: getline() yields no empty last part for "srv/", so a trailing
    // slash would go unnoticed there.
    if (path.size() > 1 && path.back() == '/') return false;
    // JSON strings can hold a NUL, but stat() and its like stop reading at one, and would then see
    // a shorter path than the one checked here.
    if (path.find('\0') != std::string::npos) return false;
    std::stringstream parts(path.substr(1));
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

// Names of users, groups and shares appear in paths and log lines.
bool IsPlainName(const std::string& name) {
    // Without the cast, a platform with signed char would take the bytes of UTF-8 letters for
    // negative numbers, below 0x20, and refuse the name.
    return IsPathComponent(name) && std::none_of(name.begin(), name.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20;
           });
}

// Typed access to the JSON tree that records a mistake and carries on with a fallback. What a
// getter returns after a mistake is only a placeholder that lets the remaining checks run, so
// nothing read through a Checker may be used before `errors` has been found empty, as ParseRoot
// does.
class Checker {
public:
    // In the order of discovery: ParseRoot reports the first one and counts the others.
    std::vector<ConfigError> errors;

    // A missing required key is told by the object that lacks it, a wrong type by the field
    // itself. Both return `fallback`, so a caller can't tell the two from the value, only from
    // `errors`.
    std::string String(const Json::Value& object, const char* key, const std::string& where,
                       bool required, const std::string& fallback = "") {
        if (!object.isMember(key)) {
            if (required) Fail(where, std::string("missing \"") + key + "\"");
            return fallback;
        }
        const Json::Value& value = object[key];
        if (!value.isString()) {
            Fail(Field(where, key), "expected a string");
            return fallback;
        }
        return value.asString();
    }

    // An empty result is not checked further: it is what an absent optional key gives. A path that
    // fails the check is still returned, with the mistake recorded.
    std::string AbsolutePath(const Json::Value& object, const char* key, const std::string& where,
                             bool required, const std::string& fallback = "") {
        const std::string path = String(object, key, where, required, fallback);
        if (!path.empty() && !IsCleanAbsolutePath(path)) {
            Fail(Field(where, key), "\"" + path +
                                        "\" is not a clean absolute path (no "
                                        "\".\", \"..\", \"//\" or trailing \"/\")");
        }
        return path;
    }

    // (uid_t)-1 is no id at all: setresuid() and friends read it as "leave
    // unchanged", so a user with it would never be switched to. False, `id`
    // left as it was, for a value that is no id: the caller then checks
    // nothing more of it ("5002" is not taken for root's 0).
    bool Id(const Json::Value& value, const std::string& where, uint32_t& id) {
        // isUInt() comes first because asUInt() throws for a value that doesn't fit, such as -1 or
        // a string. The cast gives 4294967295, the one 32-bit value refused.
        if (!value.isUInt() || value.asUInt() == static_cast<uint32_t>(-1)) {
            Fail(where, "expected a non-negative integer id below 4294967295");
            return false;
        }
        id = value.asUInt();
        return true;
    }

    // Only a JSON true or false counts. asBool() would also convert numbers, so without the type
    // check a 1 would quietly pass as true.
    bool Bool(const Json::Value& object, const char* key, const std::string& where, bool fallback) {
        if (!object.isMember(key)) return fallback;
        if (!object[key].isBool()) {
            Fail(Field(where, key), "expected true or false");
            return fallback;
        }
        return object[key].asBool();
    }

    // A whole number in [low, high]; the bounds turn a typo (a worker count
    // of 10000, a time limit of 0) into a refusal instead of a daemon that
    // forks itself to death or kills every job.
    unsigned Count(const Json::Value& object, const char* key, unsigned low, unsigned high,
                   unsigned fallback) {
        if (!object.isMember(key)) return fallback;
        const Json::Value& value = object[key];
        // The order matters: asUInt() throws for a negative number or a string, so it may run only
        // after isUInt() has agreed. Both bounds are themselves allowed.
        if (!value.isUInt() || value.asUInt() < low || value.asUInt() > high) {
            // The key alone is the place, so this getter fits only keys at the top level of the
            // document.
            Fail(key,
                 "expected an integer from " + std::to_string(low) + " to " + std::to_string(high));
            return fallback;
        }
        return value.asUInt();
    }

    // Returns a reference into the document, or to a shared empty array when the key is absent or
    // of another type, so callers can loop without a special case. The reference lasts only as
    // long as the document does.
    const Json::Value& Array(const Json::Value& object, const char* key, const std::string& where) {
        // Static because it is returned by reference; a local value would be gone by the time the
        // caller looped over it.
        static const Json::Value empty(Json::arrayValue);
        if (!object.isMember(key)) return empty;
        if (!object[key].isArray()) {
            Fail(Field(where, key), "expected an array");
            return empty;
        }
        return object[key];
    }

    // Callers must skip the value on false: jsoncpp throws when a member is looked up in something
    // that is neither an object nor null.
    bool Object(const Json::Value& value, const std::string& where) {
        if (value.isObject()) return true;
        Fail(where, "expected an object");
        return false;
    }

    // An empty name is passed over, so that a missing one, already recorded by String, is not
    // recorded twice. The limit counts bytes, not characters: a letter outside ASCII takes two or
    // more in UTF-8.
    void Name(const std::string& name, const std::string& where) {
        if (!name.empty() && !IsPlainName(name)) {
            Fail(where + ".name", "\"" + name + "\" is not a plain name");
        } else if (name.size() > kMaxNameBytes) {
            Fail(where + ".name",
                 "a name may have at most " + std::to_string(kMaxNameBytes) + " bytes");
        }
    }

    // False for a configuration handed from one of the daemon's processes
    // to another: the paths were checked when the file was read.
    bool checkPaths = true;

    void Fail(const std::string& where, const std::string& what) {
        errors.push_back({where, what});
    }
};

// Whatever is not exactly "rw" or "ro" ends as None, so a mistake here can't grant anything, even
// before the configuration is refused for it.
Access ParseAccess(Checker& checker, const Json::Value& entry, const std::string& where) {
    const std::string access = checker.String(entry, "access", where, true);
    if (access == "rw") return Access::ReadWrite;
    if (access == "ro") return Access::ReadOnly;
    // An empty text is what String returns after recording a missing or mistyped "access";
    // complaining again would count one mistake twice.
    if (access != "none" && !access.empty()) {
        checker.Fail(where + ".access",
                     "\"" + access + "\" is not one of \"rw\", \"ro\", \"none\"");
    }
    return Access::None;
}

// A user with a mistake is still added to the list. An access list that names the user then finds
// an entry, and one mistake doesn't bring a string of "no user" messages after it.
void ParseUsers(Checker& checker, const Json::Value& root, Config& config) {
    const Json::Value& users = checker.Array(root, "users", "");
    for (Json::ArrayIndex i = 0; i < users.size(); ++i) {
        const std::string where = "users[" + std::to_string(i) + "]";
        if (!checker.Object(users[i], where)) continue;
        CheckKeys(users[i], where, {"name", "uid", "gid", "groups", "password_hash"},
                  checker.errors);
        UserEntry user;
        user.name = checker.String(users[i], "name", where, true);
        checker.Name(user.name, where);
        // Told apart from a bad value here, since Id would see only a null for an absent key and
        // ask for an integer instead of naming what is missing.
        if (!users[i].isMember("uid")) checker.Fail(where, "missing \"uid\"");
        if (!users[i].isMember("gid")) checker.Fail(where, "missing \"gid\"");
        // True only if an id was really read. The checks for 0 below depend on it: otherwise they
        // would judge whatever the entry held before, and blame the file for a value it doesn't
        // contain.
        const bool uid =
            users[i].isMember("uid") && checker.Id(users[i]["uid"], where + ".uid", user.uid);
        const bool gid =
            users[i].isMember("gid") && checker.Id(users[i]["gid"], where + ".gid", user.gid);
        // A request runs with its user's ids: uid 0 would read and write
        // every file, gid 0 and group 0 root's group's.
        if (uid && user.uid == 0) {
            checker.Fail(where + ".uid", "uid 0 is root's; a web user must not be root");
        }
        if (gid && user.gid == 0) {
            checker.Fail(where + ".gid", "gid 0 is root's group; a web user must not have it");
        }
        const Json::Value& groups = checker.Array(users[i], "groups", where);
        for (Json::ArrayIndex g = 0; g < groups.size(); ++g) {
            const std::string at = where + ".groups[" + std::to_string(g) + "]";
            gid_t group = 0;
            // A value that is no id is left out of the list, but the loop goes on, so the other
            // entries are still checked under their own index.
            if (!checker.Id(groups[g], at, group)) continue;
            user.groups.push_back(group);
            if (group == 0) {
                checker.Fail(at, "group 0 is root's group; a web user must not have it");
            }
        }
        user.passwordHash = checker.String(users[i], "password_hash", where, false);
        // Has to come before push_back, or each user would find itself. Of two users with the same
        // name the first passes, and the second is the one reported.
        if (config.FindUser(user.name) != nullptr) {
            checker.Fail(where + ".name", "user \"" + user.name + "\" is defined twice");
        }
        config.users.push_back(user);
    }
}

void ParseGroups(Checker& checker, const Json::Value& root, Config& config) {
    const Json::Value& groups = checker.Array(root, "groups", "");
    for (Json::ArrayIndex i = 0; i < groups.size(); ++i) {
        const std::string where = "groups[" + std::to_string(i) + "]";
        if (!checker.Object(groups[i], where)) continue;
        CheckKeys(groups[i], where, {"name", "gid"}, checker.errors);
        GroupEntry group;
        group.name = checker.String(groups[i], "name", where, true);
        checker.Name(group.name, where);
        if (!groups[i].isMember("gid")) {
            checker.Fail(where, "missing \"gid\"");
        } else {
            // The result can be ignored, unlike in ParseUsers: nothing more is checked of this
            // gid, and a bad value is already recorded.
            checker.Id(groups[i]["gid"], where + ".gid", group.gid);
        }
        // Looked up before the entry is added, for the same reason as in ParseUsers.
        if (config.FindGroup(group.name) != nullptr) {
            checker.Fail(where + ".name", "group \"" + group.name + "\" is defined twice");
        }
        config.groups.push_back(group);
    }
}

// A schedule's duration: "every" must be at least a minute (the timer
// runs no more often), "min_age" may be 0.
long long Duration(Checker& checker, const Json::Value& object, const char* key,
                   const std::string& where, bool required, long long least) {
    // The text is empty when the key is absent, and the duration is then 0. If the key was
    // required, String has already recorded that.
    const std::string text = checker.String(object, key, where, required);
    if (text.empty()) return 0;
    long long seconds = 0;
    if (!ParseDuration(text, seconds)) {
        checker.Fail(Field(where, key), "\"" + text +
                                            "\" is not a duration: a whole number and a unit, "
                                            "s, m, h, d or w (\"1h\", \"30m\", \"7d\")");
    } else if (seconds < least) {
        // `least` is in seconds and told in minutes: with 60, "45s" gives 45 and is called shorter
        // than 1 minute. With 0 this branch is never reached, since ParseDuration yields nothing
        // negative.
        checker.Fail(Field(where, key),
                     "\"" + text + "\" is shorter than " + std::to_string(least / 60) + " minute");
    }
    return seconds;
}

// Called only when the share has a "schedule" key. On a mistake it returns what has been filled in
// so far; the recorded error keeps that from ever reaching the caller's Config.
SnapshotSchedule ParseSchedule(Checker& checker, const Json::Value& value,
                               const std::string& where) {
    SnapshotSchedule schedule;
    if (!checker.Object(value, where)) return schedule;
    CheckKeys(value, where, {"every", "keep", "min_age"}, checker.errors);
    // The presence of the object is what turns the schedule on; there is no key for it.
    // ConfigTextWithoutSecrets relies on the flag to decide whether to write a schedule at all.
    schedule.enabled = true;
    schedule.everySeconds = Duration(checker, value, "every", where, true, 60);
    schedule.minAgeSeconds = Duration(checker, value, "min_age", where, false, 0);
    // Without "keep" the counts stay at the defaults of SnapshotSchedule.
    if (!value.isMember("keep")) return schedule;
    const std::string at = where + ".keep";
    const Json::Value& keep = value["keep"];
    if (!checker.Object(keep, at)) return schedule;
    CheckKeys(keep, at, {"hourly", "daily", "weekly", "monthly", "yearly"}, checker.errors);
    // Ties each key to the field it fills, so one loop can check them all. A new period has to be
    // added here, in the key list just above, and in ConfigTextWithoutSecrets.
    const std::pair<const char*, unsigned*> counts[] = {{"hourly", &schedule.hourly},
                                                        {"daily", &schedule.daily},
                                                        {"weekly", &schedule.weekly},
                                                        {"monthly", &schedule.monthly},
                                                        {"yearly", &schedule.yearly}};
    for (const auto& [key, count] : counts) {
        if (!keep.isMember(key)) continue;
        // A bound turns a typo into a refusal; a century of hours is more
        // than any volume holds.
        if (!keep[key].isUInt() || keep[key].asUInt() > 1000000) {
            checker.Fail(Field(at, key), "expected an integer from 0 to 1000000");
            continue;
        }
        *count = keep[key].asUInt();
    }
    return schedule;
}

// Reads config.accounts, config.users and config.groups to check access lists, so ParseRoot must
// have filled all three before. Shares with mistakes are added too, as users are.
void ParseShares(Checker& checker, const Json::Value& root, Config& config) {
    const Json::Value& shares = checker.Array(root, "shares", "");
    for (Json::ArrayIndex i = 0; i < shares.size(); ++i) {
        const std::string where = "shares[" + std::to_string(i) + "]";
        if (!checker.Object(shares[i], where)) continue;
        CheckKeys(shares[i], where,
                  {"name", "path", "snapshots", "snapshot_browsing", "acl", "schedule"},
                  checker.errors);
        ShareEntry share;
        share.name = checker.String(shares[i], "name", where, true);
        checker.Name(share.name, where);
        share.path = checker.AbsolutePath(shares[i], "path", where, true);
        struct stat st;
        // stat() follows symbolic links, so a link to a directory is accepted. The check tells
        // only how things stand while the file is read; a directory removed later is not noticed
        // here.
        if (checker.checkPaths && !share.path.empty() &&
            (stat(share.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            checker.Fail(where + ".path", "\"" + share.path + "\" is not an existing directory");
        }
        // "btrfs", written out or by default, has no branch of its own: it leaves the member at
        // the default of ShareEntry. A change of that default would change what "btrfs" means
        // here.
        const std::string backend = checker.String(shares[i], "snapshots", where, false, "btrfs");
        if (backend == "directory") {
            share.snapshots = SnapshotBackend::Directory;
        } else if (backend != "btrfs") {
            checker.Fail(where + ".snapshots",
                         "\"" + backend + "\" is not \"btrfs\" or \"directory\"");
        }
        share.snapshotBrowsing = checker.Bool(shares[i], "snapshot_browsing", where, false);
        const Json::Value& acl = checker.Array(shares[i], "acl", where);
        for (Json::ArrayIndex a = 0; a < acl.size(); ++a) {
            const std::string at = where + ".acl[" + std::to_string(a) + "]";
            if (!checker.Object(acl[a], at)) continue;
            CheckKeys(acl[a], at, {"user", "group", "access"}, checker.errors);
            AclEntry entry;
            entry.user = checker.String(acl[a], "user", at, false);
            entry.group = checker.String(acl[a], "group", at, false);
            // Equal means both are empty or both are filled, the two cases that are wrong. The
            // branches below can therefore count on exactly one name.
            if (entry.user.empty() == entry.group.empty()) {
                checker.Fail(at, "needs exactly one of \"user\" and \"group\"");
            } else if (config.accounts.source == AccountSource::System) {
                // The name service answers for these names when they are
                // used: an account or group made later counts from then on.
            } else if (!entry.user.empty() && config.FindUser(entry.user) == nullptr) {
                checker.Fail(at + ".user", "no user \"" + entry.user + "\"");
            } else if (!entry.group.empty() && config.FindGroup(entry.group) == nullptr) {
                checker.Fail(at + ".group", "no group \"" + entry.group + "\"");
            }
            // Read even after a mistake in the name, so that one run reports both. The entry is
            // kept as well, which does no harm, since any recorded mistake refuses the whole
            // configuration.
            entry.access = ParseAccess(checker, acl[a], at);
            share.acl.push_back(entry);
        }
        if (shares[i].isMember("schedule")) {
            share.schedule = ParseSchedule(checker, shares[i]["schedule"], where + ".schedule");
        }
        // Looked up before the share is added, or it would find itself.
        if (config.FindShare(share.name) != nullptr) {
            checker.Fail(where + ".name", "share \"" + share.name + "\" is defined twice");
        }
        config.shares.push_back(share);
    }
}

// Names of groups or users in a list: plain, and at most kMaxNameBytes.
std::vector<std::string> NameList(Checker& checker, const Json::Value& root, const char* key) {
    std::vector<std::string> names;
    const Json::Value& list = checker.Array(root, key, "");
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
        // The type is checked first because asString() throws for an array or an object. A bad
        // element is reported by its index and left out, and the loop goes on to the next.
        if (!list[i].isString() || !IsPlainName(list[i].asString()) ||
            list[i].asString().size() > kMaxNameBytes) {
            checker.Fail(where, "expected a plain name of at most " +
                                    std::to_string(kMaxNameBytes) + " bytes");
            continue;
        }
        names.push_back(list[i].asString());
    }
    return names;
}

// "accounts" and the keys of system accounts. A key that would be ignored
// (a PAM service with the configuration's own users, users of this file
// beside the system's) is refused: the administrator meant something by it.
void ParseAccounts(Checker& checker, const Json::Value& root, Config& config) {
    // A reference into `config`, so the source set here is what ParseShares and
    // ParseAdministrators later go by. It decides whether they look names up in this file or leave
    // them to the name service.
    AccountSettings& accounts = config.accounts;
    const std::string source = checker.String(root, "accounts", "", false, "config");
    if (source == "system") {
        accounts.source = AccountSource::System;
    } else if (source != "config") {
        checker.Fail("accounts", "\"" + source + "\" is not \"config\" or \"system\"");
    }
    if (accounts.source == AccountSource::Config) {
        for (const char* key :
             {"pam_service", "pam_timeout_seconds", "allowed_groups", "system_users"}) {
            if (root.isMember(key)) {
                checker.Fail(key, "applies only with \"accounts\": \"system\"");
            }
        }
        return;
    }
    // An empty list is let through because ConfigTextWithoutSecrets writes "users" for every
    // configuration, and its text for system accounts would otherwise be refused when read back.
    if (root.isMember("users") && !(root["users"].isArray() && root["users"].empty())) {
        checker.Fail("users",
                     "with \"accounts\": \"system\" the users come from the system's name "
                     "service; remove \"users\"");
    }
    // A fresh object supplies the fallbacks, so the default values stand in one place, the struct
    // itself, and are not repeated here.
    const AccountSettings defaults;
    accounts.pamService = checker.String(root, "pam_service", "", false, defaults.pamService);
    // Runs on the default too, so a default that is not a plain name would be refused even if the
    // file never mentions the key.
    if (!IsPlainName(accounts.pamService)) {
        checker.Fail("pam_service",
                     "\"" + accounts.pamService + "\" is not a plain name (a file of /etc/pam.d)");
    }
    constexpr unsigned kMaxPamSeconds = 300;
    accounts.pamTimeoutSeconds =
        checker.Count(root, "pam_timeout_seconds", 1, kMaxPamSeconds, defaults.pamTimeoutSeconds);
    accounts.allowedGroups = NameList(checker, root, "allowed_groups");
    accounts.systemUsers = NameList(checker, root, "system_users");
}

// A list of IPv4 addresses in dotted form, as `key` holds it.
std::vector<std::string> Addresses(Checker& checker, const Json::Value& root, const char* key) {
    std::vector<std::string> addresses;
    const Json::Value& list = checker.Array(root, key, "");
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
        // Only somewhere for inet_pton() to write; the text is what is kept. The call returns 1
        // for a full dotted address only, so a host name or "10.0.0" is refused.
        in_addr address{};
        if (!list[i].isString() || inet_pton(AF_INET, list[i].asString().c_str(), &address) != 1) {
            checker.Fail(where, "must be an IPv4 address in dotted form");
            continue;
        }
        addresses.push_back(list[i].asString());
    }
    return addresses;
}

// "administrators": [{"user": NAME} | {"group": NAME}], checked as an
// access list's names are.
void ParseAdministrators(Checker& checker, const Json::Value& root, Config& config) {
    const Json::Value& list = checker.Array(root, "administrators", "");
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string at = "administrators[" + std::to_string(i) + "]";
        if (!checker.Object(list[i], at)) continue;
        CheckKeys(list[i], at, {"user", "group"}, checker.errors);
        AdministratorEntry entry;
        entry.user = checker.String(list[i], "user", at, false);
        entry.group = checker.String(list[i], "group", at, false);
        // True when both names are given or neither is. Unlike in ParseShares the entry is dropped
        // at once, since it holds no other field that could still be checked.
        if (entry.user.empty() == entry.group.empty()) {
            checker.Fail(at, "needs exactly one of \"user\" and \"group\"");
            continue;
        }
        if (config.accounts.source == AccountSource::System) {
            // The name service answers for these names when they are used.
        } else if (!entry.user.empty() && config.FindUser(entry.user) == nullptr) {
            checker.Fail(at + ".user", "no user \"" + entry.user + "\"");
        } else if (!entry.group.empty() && config.FindGroup(entry.group) == nullptr) {
            checker.Fail(at + ".group", "no group \"" + entry.group + "\"");
        }
        config.administrators.push_back(entry);
    }
}

// The daemon's keys, "listen" among them. Every command checks them, so
// that a file `orva call` accepts is one `orva serve` can start with.
void ParseServer(Checker& checker, const Json::Value& root, Config& config) {
    // Host and port are thrown away: ParseListen is called only to check the text. config.listen
    // must already be set, which is why ParseRoot reads it before calling this.
    std::string host;
    int port = 0;
    std::string problem;
    if (!ParseListen(config.listen, host, port, problem)) checker.Fail("listen", problem);

    constexpr unsigned kMaxWorkers = 1024;
    // A day, 86400 seconds.
    constexpr unsigned kMaxJobSeconds = 24 * 60 * 60;
    constexpr unsigned kMaxQueue = 100000;
    // A year of 365 days, 31536000 seconds.
    constexpr unsigned kMaxSessionSeconds = 365 * 24 * 60 * 60;
    // The largest unsigned value, 4294967295. As an upper bound it turns away nothing that fits
    // the type, so only the lower bound of Count has an effect.
    constexpr unsigned kNoLimit = static_cast<unsigned>(-1);
    constexpr unsigned kMaxConnections = 1000000;
    constexpr unsigned kMaxFrontThreads = 64;
    ServerSettings& server = config.server;
    const ServerSettings defaults;
    server.frontUser = checker.String(root, "front_user", "", false, defaults.frontUser);
    if (!IsPlainName(server.frontUser)) {
        checker.Fail("front_user", "\"" + server.frontUser + "\" is not a plain name");
    }
    // The lower bounds differ on purpose of the check: 0 is accepted for some of these counts,
    // while the time limits and lockouts start at 1.
    server.workers = checker.Count(root, "workers", 0, kMaxWorkers, defaults.workers);
    server.requestsPerWorker =
        checker.Count(root, "requests_per_worker", 0, kNoLimit, defaults.requestsPerWorker);
    server.jobTimeoutSeconds =
        checker.Count(root, "job_timeout_seconds", 1, kMaxJobSeconds, defaults.jobTimeoutSeconds);
    server.queueLimit = checker.Count(root, "queue_limit", 0, kMaxQueue, defaults.queueLimit);
    server.sessionIdleSeconds = checker.Count(root, "session_idle_seconds", 1, kMaxSessionSeconds,
                                              defaults.sessionIdleSeconds);
    server.sessionLifetimeSeconds = checker.Count(
        root, "session_lifetime_seconds", 1, kMaxSessionSeconds, defaults.sessionLifetimeSeconds);
    server.keepAliveSeconds = checker.Count(root, "keepalive_idle_seconds", 1, kMaxSessionSeconds,
                                            defaults.keepAliveSeconds);
    server.maxConnections =
        checker.Count(root, "max_connections", 1, kMaxConnections, defaults.maxConnections);
    server.frontThreads =
        checker.Count(root, "front_threads", 0, kMaxFrontThreads, defaults.frontThreads);
    server.userFailureLimit =
        checker.Count(root, "user_failure_limit", 1, kNoLimit, defaults.userFailureLimit);
    server.userLockoutSeconds = checker.Count(root, "user_lockout_seconds", 1, kMaxSessionSeconds,
                                              defaults.userLockoutSeconds);
    server.wwwDir = checker.AbsolutePath(root, "www_dir", "", false, defaults.wwwDir);
    server.tlsCertificate = checker.AbsolutePath(root, "tls_certificate", "", false);
    server.tlsPrivateKey = checker.AbsolutePath(root, "tls_private_key", "", false);
    // Unequal means that just one of the two is set. ConfigTextWithoutSecrets depends on this
    // rule: it looks at the certificate alone and then writes both.
    if (server.tlsCertificate.empty() != server.tlsPrivateKey.empty()) {
        checker.Fail("tls_certificate", "tls_certificate and tls_private_key go together");
    }
    server.trustedProxies = Addresses(checker, root, "trusted_proxies");
    server.metricsAddresses = Addresses(checker, root, "metrics_addresses");
}

// The place of the number that starts at `offset`, as a problem names it.
bool PlaceOf(const Json::Value& value, ptrdiff_t offset, const std::string& where,
             std::string& place) {
    // Goes through the tree depth first, building the place on the way down, as in "users[0].uid".
    // Only numbers are compared, by the byte offset the reader recorded for their start, and the
    // first match ends the search.
    if (value.isNumeric() && value.getOffsetStart() == offset) {
        place = where;
        // An empty place means the number is the whole document. There is no name for that, so the
        // search counts as failed and the reader's own message is used.
        return !where.empty();
    }
    if (value.isObject()) {
        for (const std::string& key : value.getMemberNames()) {
            if (PlaceOf(value[key], offset, Field(where, key.c_str()), place)) return true;
        }
    }
    if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            if (PlaceOf(value[i], offset, where + "[" + std::to_string(i) + "]", place)) {
                return true;
            }
        }
    }
    return false;
}

// The JSON reader names a number it cannot hold (1e400) or read (1e) by
// line and column ("Line 39, Column 16: '1e400' is not a number."), as a
// text's syntax; but the number is a value in its place like any other,
// and told by that place, as every other mistake in a value is. Each such
// number is read as a 0 (padded to its length, so that the offsets the
// reader records stay those of the file) until the file reads, and the
// values at their offsets tell their places. False when the first
// mistake is no such number, or the file has another kind too.
bool DescribeNumberFaults(std::string text, std::string message, std::string& described) {
    // Must match the whole message, so a message that also tells of something else ends the loop
    // below instead of being taken for a number.
    static const std::regex kFault(
        R"(Line ([0-9]+), Column ([0-9]+): '([^']+)' is not a number\.)");
    std::vector<std::pair<size_t, std::string>> faults;  // offset, the number as written
    Json::Value root;
    // Each round turns one faulty number into a 0 and parses again, which either succeeds or puts
    // the next fault in `message`. `text` and `message` are copies, so Parse still has its own
    // message to show if this returns false.
    for (std::smatch match; std::regex_match(message, match, kFault);) {
        // Lines counted as the reader counts them: "\r\n", "\r" or "\n".
        const long long line = std::stoll(match[1]);
        size_t at = 0;
        for (long long current = 1; current < line && at < text.size();) {
            const char c = text[at++];
            // Takes the "\n" of a "\r\n" along with the "\r", so that the pair adds one line and
            // not two.
            if (c == '\r' && at < text.size() && text[at] == '\n') ++at;
            if (c == '\r' || c == '\n') ++current;
        }
        // Columns start at 1 and offsets at 0: column 16 lies 15 bytes after the start of its
        // line.
        at += std::stoull(match[2]) - 1;
        const std::string number = match[3];
        // Makes sure the number really stands at the computed offset. If the count went astray,
        // the replacement below would overwrite some other part of the text.
        if (at > text.size() || text.compare(at, number.size(), number) != 0) return false;
        faults.emplace_back(at, number);
        // "1e400" becomes a 0 and four spaces, five bytes for five, so everything after it keeps
        // its offset.
        text.replace(at, number.size(), "0" + std::string(number.size() - 1, ' '));
        if (ParseJson(text, root, message)) break;
    }
    // An empty list means that the very first message was not about a number. A root that is no
    // object has no named places to offer.
    if (faults.empty() || !root.isObject()) return false;
    std::string place;
    // Only the first fault is told by its place; the rest are just counted at the end.
    if (!PlaceOf(root, static_cast<ptrdiff_t>(faults.front().first), "", place)) return false;
    const std::string& number = faults.front().second;
    char* end = nullptr;
    // strtod() sets errno on a range error but doesn't clear it on success, so an old ERANGE would
    // be mistaken for one of this number.
    errno = 0;
    std::strtod(number.c_str(), &end);
    // "1e400" is read to its end with ERANGE, so it is out of range. In "1e" strtod() stops at the
    // "e", so `end` points at a character that is left over, and the text is called no number.
    described = place + ": " +
                (*end == '\0' && errno == ERANGE ? "the number " + number + " is out of range"
                                                 : number + " is not a number");
    if (faults.size() > 1) described += " (and " + std::to_string(faults.size() - 1) + " more)";
    return true;
}

bool Parse(const std::string& path, const std::string& text, Json::Value& root,
           std::string& error) {
    std::string message;
    if (!ParseJson(text, root, message)) {
        std::string described;
        // Decides which message is shown: the one that names the place, or the reader's own with
        // line and column if no place could be found.
        const bool number = DescribeNumberFaults(text, message, described);
        error = path + ": " + (number ? described : message);
        return false;
    }
    // The JSON may be well formed and still be a list or a bare value. ParseRoot looks members up
    // by name without asking again, so it depends on this check.
    if (!root.isObject()) {
        error = path + ": the configuration must be a JSON object";
        return false;
    }
    return true;
}

}  // namespace

// Returns a pointer into `users`, or null if no name is equal byte for byte. The pointer goes
// stale once the vector grows or the Config is gone, so it must not be kept across a push_back.
const UserEntry* Config::FindUser(const std::string& name) const {
    for (const UserEntry& user : users) {
        if (user.name == name) return &user;
    }
    return nullptr;
}

// Searches as FindUser does, and the same limit holds for how long the pointer may be used.
const GroupEntry* Config::FindGroup(const std::string& name) const {
    for (const GroupEntry& group : groups) {
        if (group.name == name) return &group;
    }
    return nullptr;
}

// Reads a whole number followed by one unit letter: "30m" is 30 * 60 = 1800 seconds. "1.5h", "-1h"
// and "1h30m" fail the digit test, and `seconds` is left as it was on failure.
bool ParseDuration(const std::string& text, long long& seconds) {
    static const std::pair<char, long long> units[] = {
        {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
    // At least one digit and the unit, and at most nine digits. That keeps std::stoll from
    // throwing, and even 999999999 weeks, about 6 * 10^14 seconds, fits a long long.
    if (text.size() < 2 || text.size() > 10) return false;
    const std::string digits = text.substr(0, text.size() - 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    for (const auto& [unit, size] : units) {
        if (text.back() == unit) {
            seconds = std::stoll(digits) * size;
            return true;
        }
    }
    return false;
}

const ShareEntry* Config::FindShare(const std::string& name) const {
    for (const ShareEntry& share : shares) {
        if (share.name == name) return &share;
    }
    return nullptr;
}

// Splits HOST:PORT and writes `host` and `port` only on success. No name is resolved: apart from
// "localhost", the host has to be an IPv4 address in dotted form.
bool ParseListen(const std::string& listen, std::string& host, int& port, std::string& error) {
    // Searches from the end, so what follows the last colon is the port. An IPv6 address such as
    // "::1" then ends up whole in `name` and is refused there.
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
        error = "\"" + listen + "\" is not HOST:PORT";
        return false;
    }
    const std::string name = listen.substr(0, colon);
    const std::string digits = listen.substr(colon + 1);
    in_addr address{};
    if (name != "localhost" &&
        (name.find('\0') != std::string::npos || inet_pton(AF_INET, name.c_str(), &address) != 1)) {
        error = "\"" + listen + "\": \"" + name +
                "\" is not an IPv4 address (like 127.0.0.1) or \"localhost\"";
        return false;
    }
    long long number = -1;
    if (!ParseInteger(digits, number) || number < 0 || number > 65535) {
        error = "\"" + listen + "\": the port must be a number from 0 to 65535";
        return false;
    }
    // Callers get a dotted address in either case, so they can use it without looking anything up.
    host = name == "localhost" ? "127.0.0.1" : name;
    port = static_cast<int>(number);
    return true;
}

namespace {

// With `all`, every problem goes there too, each as `error` would name it.
bool ParseRoot(const std::string& path, const Json::Value& root, bool checkPaths, Config& config,
               std::string& error, std::vector<std::string>* all = nullptr) {
    Checker checker;
    checker.checkPaths = checkPaths;
    // A new top-level key has to be added to this list as well as to the step that reads it;
    // otherwise a file that uses it is refused as having an unknown key.
    CheckKeys(
        root, "",
        {"state_dir", "modules_dir", "listen", "users", "groups", "shares", "front_user", "workers",
         "requests_per_worker", "job_timeout_seconds", "queue_limit", "session_idle_seconds",
         "session_lifetime_seconds", "keepalive_idle_seconds", "max_connections", "front_threads",
         "user_failure_limit", "user_lockout_seconds", "www_dir", "tls_certificate", "tls_private_key", "trusted_proxies", "metrics_addresses", "accounts",
         "pam_service", "pam_timeout_seconds", "allowed_groups", "system_users", "io_uring",
         "samba_dir", "administrators"},
        checker.errors);
    // Filled here and not in `config`, because the steps below store values even when they record
    // mistakes.
    Config loaded;
    loaded.path = path;
    loaded.stateDir = checker.AbsolutePath(root, "state_dir", "", false, "/var/lib/orva");
    loaded.modulesDir =
        checker.AbsolutePath(root, "modules_dir", "", false, "/usr/lib/orva/webapi");
    loaded.listen = checker.String(root, "listen", "", false, "127.0.0.1:5080");
    loaded.ioUring = checker.Bool(root, "io_uring", "", true);
    loaded.sambaDir = checker.AbsolutePath(root, "samba_dir", "", false);
    // Checks loaded.listen, so that value must have been read by now.
    ParseServer(checker, root, loaded);
    // Before the shares and administrators: the account source stored here decides how the names
    // in them are checked.
    ParseAccounts(checker, root, loaded);
    // Users and groups first: the shares' access lists name them.
    ParseGroups(checker, root, loaded);
    ParseUsers(checker, root, loaded);
    ParseShares(checker, root, loaded);
    ParseAdministrators(checker, root, loaded);

    if (!checker.errors.empty()) {
        const auto describe = [&path](const ConfigError& problem) {
            return path + ": " + (problem.where.empty() ? "" : problem.where + ": ") + problem.what;
        };
        if (all != nullptr) {
            for (const ConfigError& problem : checker.errors) all->push_back(describe(problem));
        }
        // Three mistakes give the first one followed by "(and 2 more)". The entries in `all` carry
        // no such ending, since they are listed one by one.
        error = describe(checker.errors.front());
        if (checker.errors.size() > 1) {
            error += " (and " + std::to_string(checker.errors.size() - 1) + " more)";
        }
        return false;
    }
    config = loaded;
    return true;
}

// The reverse of ParseAccess: each word returned here is one that ParseAccess reads back as the
// same value.
const char* AccessName(Access access) {
    switch (access) {
        case Access::ReadWrite: return "rw";
        case Access::ReadOnly: return "ro";
        case Access::None: break;
    }
    return "none";
}

// A configuration that is not there is most often one not yet written:
// the reader is told where to start from and how to check it.
bool ReadConfigFile(const std::string& path, std::string& text, std::string& error) {
    bool missing = false;
    if (ReadWholeFile(path, text, missing, error)) return true;
    if (missing) {
        // Added to the message ReadWholeFile left in `error`, so the reader sees the cause first
        // and the advice after it.
        error += "; start from the example the package installs (cp " +
                 std::string(kExampleConfigPath) + " " + path +
                 "; packaging/orva.json in the source), fill it in as orva.json(5) describes, "
                 "then run orva config check";
    }
    return false;
}

}  // namespace

// Reads, parses and checks the file in that order, and sets `config` only if all of it succeeds.
// On failure `error` holds one message.
bool LoadConfig(const std::string& path, Config& config, std::string& error) {
    std::string text;
    if (!ReadConfigFile(path, text, error)) return false;
    Json::Value root;
    Config loaded;
    if (!Parse(path, text, root, error) || !ParseRoot(path, root, true, loaded, error)) {
        return false;
    }
    // What IsSafeFile is asked to check depends on whether the file holds a password hash, and
    // that is known only after parsing. So the check on the file comes last, but still before the
    // result is handed out.
    const bool hashes =
        std::any_of(loaded.users.begin(), loaded.users.end(),
                    [](const UserEntry& user) { return !user.passwordHash.empty(); });
    if (!IsSafeFile(path, hashes, error)) return false;
    config = loaded;
    return true;
}

// Returns every mistake ParseRoot finds, not just the first, and an empty list for a good file.
// `config` is set only in that case. A file that can't be read or is not a JSON object gives a
// single message, since there is nothing further to check.
std::vector<std::string> ConfigProblems(const std::string& path, Config& config) {
    std::string text;
    std::string error;
    Json::Value root;
    if (!ReadConfigFile(path, text, error) || !Parse(path, text, root, error)) {
        return {error};
    }
    std::vector<std::string> problems;
    Config loaded;
    // `error` is not used after this: the same mistakes are in `problems`, and the check below
    // writes its own message there.
    const bool parsed = ParseRoot(path, root, true, loaded, error, &problems);
    // Told from the text, so that a file that fails to parse still gets
    // its mode checked for the hashes it holds.
    bool hashes = false;
    if (root["users"].isArray()) {
        for (const Json::Value& user : root["users"]) {
            // This tree may have failed ParseRoot, so the types are not settled yet: subscripting
            // a user that is no object, or asString() on a list, would throw.
            hashes = hashes || (user.isObject() && user["password_hash"].isString() &&
                                !user["password_hash"].asString().empty());
        }
    }
    if (!IsSafeFile(path, hashes, error)) problems.push_back(error);
    if (parsed && problems.empty()) config = loaded;
    return problems;
}

// Writes the values in force, defaults included, under the keys ParseRoot knows, since it refuses
// unknown ones. Password hashes are the part held back: the user entries are built without
// "password_hash". A new setting has to be added here too, or whoever reads this text falls back
// to the default.
std::string ConfigTextWithoutSecrets(const Config& config) {
    Json::Value root(Json::objectValue);
    root["state_dir"] = config.stateDir;
    root["modules_dir"] = config.modulesDir;
    root["listen"] = config.listen;
    root["io_uring"] = config.ioUring;
    // Left out when empty; an absent key is read back as an empty path.
    if (!config.sambaDir.empty()) root["samba_dir"] = config.sambaDir;
    const ServerSettings& server = config.server;
    root["front_user"] = server.frontUser;
    root["workers"] = server.workers;
    root["requests_per_worker"] = server.requestsPerWorker;
    root["job_timeout_seconds"] = server.jobTimeoutSeconds;
    root["queue_limit"] = server.queueLimit;
    root["session_idle_seconds"] = server.sessionIdleSeconds;
    root["session_lifetime_seconds"] = server.sessionLifetimeSeconds;
    root["keepalive_idle_seconds"] = server.keepAliveSeconds;
    root["max_connections"] = server.maxConnections;
    root["front_threads"] = server.frontThreads;
    root["user_failure_limit"] = server.userFailureLimit;
    root["user_lockout_seconds"] = server.userLockoutSeconds;
    root["www_dir"] = server.wwwDir;
    // The paths only: the master reads the files and hands them to the front.
    if (!server.tlsCertificate.empty()) {
        root["tls_certificate"] = server.tlsCertificate;
        root["tls_private_key"] = server.tlsPrivateKey;
    }
    // Set to an array first, so that a list without entries is written as [] and not dropped from
    // the text.
    root["trusted_proxies"] = Json::Value(Json::arrayValue);
    for (const std::string& proxy : server.trustedProxies) root["trusted_proxies"].append(proxy);
    root["metrics_addresses"] = Json::Value(Json::arrayValue);
    for (const std::string& address : server.metricsAddresses) {
        root["metrics_addresses"].append(address);
    }
    const AccountSettings& accounts = config.accounts;
    // These keys are written for system accounts only, because ParseAccounts refuses them beside
    // the configuration's own users. In the other case "accounts" can be left out, as its default
    // is "config".
    if (accounts.source == AccountSource::System) {
        root["accounts"] = "system";
        root["pam_service"] = accounts.pamService;
        root["pam_timeout_seconds"] = accounts.pamTimeoutSeconds;
        root["allowed_groups"] = Json::Value(Json::arrayValue);
        for (const std::string& name : accounts.allowedGroups) root["allowed_groups"].append(name);
        root["system_users"] = Json::Value(Json::arrayValue);
        for (const std::string& name : accounts.systemUsers) root["system_users"].append(name);
    }
    root["users"] = Json::Value(Json::arrayValue);
    for (const UserEntry& user : config.users) {
        Json::Value entry(Json::objectValue);
        entry["name"] = user.name;
        entry["uid"] = user.uid;
        entry["gid"] = user.gid;
        entry["groups"] = Json::Value(Json::arrayValue);
        for (const gid_t gid : user.groups) entry["groups"].append(gid);
        root["users"].append(entry);
    }
    root["groups"] = Json::Value(Json::arrayValue);
    for (const GroupEntry& group : config.groups) {
        Json::Value entry(Json::objectValue);
        entry["name"] = group.name;
        entry["gid"] = group.gid;
        root["groups"].append(entry);
    }
    root["shares"] = Json::Value(Json::arrayValue);
    for (const ShareEntry& share : config.shares) {
        Json::Value entry(Json::objectValue);
        entry["name"] = share.name;
        entry["path"] = share.path;
        entry["snapshots"] = share.snapshots == SnapshotBackend::Btrfs ? "btrfs" : "directory";
        entry["snapshot_browsing"] = share.snapshotBrowsing;
        if (share.schedule.enabled) {
            Json::Value schedule(Json::objectValue);
            schedule["every"] = std::to_string(share.schedule.everySeconds) + "s";
            schedule["min_age"] = std::to_string(share.schedule.minAgeSeconds) + "s";
            schedule["keep"]["hourly"] = share.schedule.hourly;
            schedule["keep"]["daily"] = share.schedule.daily;
            schedule["keep"]["weekly"] = share.schedule.weekly;
            schedule["keep"]["monthly"] = share.schedule.monthly;
            schedule["keep"]["yearly"] = share.schedule.yearly;
            entry["schedule"] = schedule;
        }
        entry["acl"] = Json::Value(Json::arrayValue);
        for (const AclEntry& grant : share.acl) {
            Json::Value rule(Json::objectValue);
            // ParseShares has made sure that exactly one of the two names is filled, so testing
            // the user is enough to pick both the key and its value.
            rule[grant.user.empty() ? "group" : "user"] =
                grant.user.empty() ? grant.group : grant.user;
            rule["access"] = AccessName(grant.access);
            entry["acl"].append(rule);
        }
        root["shares"].append(entry);
    }
    root["administrators"] = Json::Value(Json::arrayValue);
    for (const AdministratorEntry& administrator : config.administrators) {
        Json::Value entry(Json::objectValue);
        entry[administrator.user.empty() ? "group" : "user"] =
            administrator.user.empty() ? administrator.group : administrator.user;
        root["administrators"].append(entry);
    }
    return IndentedJson(root);
}

// For text that is already in memory: there is no file whose mode could be checked, and the
// shares' directories are not looked at again. All other checks of ParseRoot still run. `path`
// serves for messages and for config.path.
bool ParseConfigText(const std::string& path, const std::string& text, Config& config,
                     std::string& error) {
    Json::Value root;
    return Parse(path, text, root, error) && ParseRoot(path, root, false, config, error);
}

// Replaces one user's hash in the file. The file has to load without a mistake first, so a broken
// configuration is never rewritten. `onlyIf`, when given, is the hash the caller expects to find;
// null means the change is made whatever is there.
bool StorePasswordHash(const std::string& path, const std::string& user, const std::string& hash,
                       std::string& error, const std::string* onlyIf) {
    Config current;
    if (!LoadConfig(path, current, error)) return false;
    const UserEntry* found = current.FindUser(user);
    if (found == nullptr) {
        error = path + ": no user \"" + user + "\"";
        return false;
    }
    // Keeps a change based on an outdated hash from overwriting a newer one.
    if (onlyIf != nullptr && found->passwordHash != *onlyIf) {
        error = path + ": the password of \"" + user + "\" was changed meanwhile";
        return false;
    }
    // The tree is read again and edited because a Config can't be turned back into this file: the
    // text made from it has no hashes and has the defaults filled in.
    std::string text;
    bool missing = false;
    Json::Value root;
    if (!ReadWholeFile(path, text, missing, error) || !Parse(path, text, root, error)) {
        return false;
    }
    // A reference, so the assignment changes the tree itself. LoadConfig has refused duplicate
    // names, so one entry at most matches.
    for (Json::Value& entry : root["users"]) {
        if (entry["name"].asString() == user) entry["password_hash"] = hash;
    }
    // The mask drops the permissions of others and keeps the rest: 0644 becomes 0640, while 0600
    // stays as it is. If stat() fails, the file is left to its owner alone.
    struct stat st;
    // Once it holds a hash the file is no one else's to read.
    const mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07770) : 0600;
    return ReplaceFile(path, IndentedJson(root) + "\n", mode, error);
}

}  // namespace orva
