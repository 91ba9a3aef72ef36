// The host's configuration: users, groups and shares, and where the host
// keeps its state and finds its modules. One JSON file, read and checked
// whole before anything acts on it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace orva {

constexpr const char kDefaultConfigPath[] = "/etc/orva/orva.json";
// The package's example configuration, beside its documentation: what a
// missing configuration is told to start from.
constexpr const char kExampleConfigPath[] = "/usr/share/doc/orva/examples/orva.json";

// The longest name of a user, group or share: names stand in paths, log
// lines and the daemon's fixed-size session entries.
constexpr size_t kMaxNameBytes = 200;

enum class Access { None, ReadOnly, ReadWrite };

// How a share keeps its snapshots in <path>/#snapshot/<name>: read-only
// btrfs snapshots, or plain directories on file systems without btrfs.
enum class SnapshotBackend { Btrfs, Directory };

struct UserEntry {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
    std::string passwordHash;   // crypt(3) hash; empty: the user cannot log in
};

struct GroupEntry {
    std::string name;
    gid_t gid = 0;
};

// One grant: exactly one of `user` and `group` is set.
struct AclEntry {
    std::string user;
    std::string group;
    Access access = Access::None;
};

// Where the web users come from: the configuration's "users", each with
// its own password hash; or the system's name service (NSS: /etc/passwd,
// LDAP or Active Directory through SSSD, ...), with passwords checked by
// PAM.
enum class AccountSource { Config, System };

// "accounts" and the keys that go with "system" (refused with "config").
struct AccountSettings {
    AccountSource source = AccountSource::Config;
    std::string pamService = "orva";         // "pam_service": /etc/pam.d/<name>
    unsigned pamTimeoutSeconds = 10;         // "pam_timeout_seconds": a check past it is refused
    std::vector<std::string> allowedGroups;  // "allowed_groups": empty = every account may log in
    std::vector<std::string> systemUsers;    // "system_users": allowed below UID_MIN
};

// "schedule": the snapshots `orva snapshot auto` takes and thins by
// itself. Durations are written "<N><unit>", unit s, m, h, d or w.
struct SnapshotSchedule {
    bool enabled = false;        // the share has a "schedule"
    long long everySeconds = 0;  // "every": a snapshot per slot this long, at least 1m
    // "keep": the latest N hourly, daily, weekly, monthly and yearly
    // periods keep their oldest scheduled snapshot; each defaults to 0.
    unsigned hourly = 0;
    unsigned daily = 0;
    unsigned weekly = 0;
    unsigned monthly = 0;
    unsigned yearly = 0;
    long long minAgeSeconds = 0;  // "min_age": younger ones always stay; default 0
};

// One entry of "administrators": exactly one of `user` and `group` is set.
struct AdministratorEntry {
    std::string user;
    std::string group;
};

struct ShareEntry {
    std::string name;
    std::string path;  // absolute, no trailing "/"
    SnapshotBackend snapshots = SnapshotBackend::Btrfs;
    bool snapshotBrowsing = false;
    std::vector<AclEntry> acl;
    SnapshotSchedule schedule;
};

// Reads a duration "<N><unit>" (unit s, m, h, d or w) into seconds. False
// for anything else, a missing unit included: "1" could mean any of them.
bool ParseDuration(const std::string& text, long long& seconds);

// The daemon's settings; every key is optional (defaults below).
struct ServerSettings {
    std::string frontUser = "nobody";         // "front_user": the front's unprivileged user
    unsigned workers = 0;                     // "workers": 0 = the number of cores
    unsigned requestsPerWorker = 0;           // "requests_per_worker": 0 = no limit
    unsigned jobTimeoutSeconds = 30;          // "job_timeout_seconds"
    unsigned queueLimit = 256;                // "queue_limit": jobs waiting for a worker
    unsigned sessionIdleSeconds = 1800;       // "session_idle_seconds"
    unsigned sessionLifetimeSeconds = 43200;  // "session_lifetime_seconds"
    unsigned keepAliveSeconds = 60;           // "keepalive_idle_seconds"
    unsigned maxConnections = 10000;          // "max_connections": open at once
    unsigned frontThreads = 0;                // "front_threads": 0 = one per three cores
    // Failed logins in a row for one user name, from anywhere, after which
    // the name waits userLockoutSeconds but from a browser its owner
    // logged in from before.
    unsigned userFailureLimit = 100;          // "user_failure_limit"
    unsigned userLockoutSeconds = 900;        // "user_lockout_seconds"
    // "tls_certificate", "tls_private_key": PEM files (a chain in the
    // first); both set, the front speaks only TLS.
    std::string tlsCertificate;
    std::string tlsPrivateKey;
    // "trusted_proxies": peers whose X-Forwarded-For and
    // X-Forwarded-Proto are believed; IPv4 addresses.
    std::vector<std::string> trustedProxies;
    // "metrics_addresses": clients (as trusted_proxies tell them) that may
    // read GET /metrics without a session; IPv4 addresses.
    std::vector<std::string> metricsAddresses;
    std::string wwwDir;  // "www_dir": the web application's files; empty = beside orva-daemon
};

struct Config {
    std::string path;  // the file it was read from
    std::string stateDir;
    std::string modulesDir;
    std::string listen;
    std::vector<UserEntry> users;
    std::vector<GroupEntry> groups;
    std::vector<ShareEntry> shares;
    ServerSettings server;
    AccountSettings accounts;
    // "administrators": the users, and the members of the groups, who may
    // manage snapshots through the web API (ORVA.Admin); none by default.
    std::vector<AdministratorEntry> administrators;
    // "io_uring": false refuses io_uring to every process that serves
    // requests (the workers, `orva call`), as a seccomp policy would: the
    // module then probes the snapshots of "history" one after another.
    bool ioUring = true;
    // "samba_dir": where the host keeps each share's view of its shown
    // snapshots for Samba's vfs_shadow_copy2 (snapshots/samba_view.h);
    // empty, the default: no view is kept.
    std::string sambaDir;

    const UserEntry* FindUser(const std::string& name) const;
    const GroupEntry* FindGroup(const std::string& name) const;
    const ShareEntry* FindShare(const std::string& name) const;
};

// Splits a "listen" value, "HOST:PORT": HOST is an IPv4 address in dotted
// form or "localhost" (which binds 127.0.0.1; the daemon speaks IPv4 only),
// PORT 0 to 65535, where 0 asks for any free port. False, with `error` set
// to what is wrong, for anything else.
bool ParseListen(const std::string& listen, std::string& host, int& port, std::string& error);

// Reads and checks the file. On failure returns false and sets `error` to
// one line naming the file and what is wrong with it, its ownership and
// mode included (IsSafeFile); for a file that is not there, what to start
// from (kExampleConfigPath) and how to check it.
bool LoadConfig(const std::string& path, Config& config, std::string& error);

// Every problem for which LoadConfig refuses the file, each one line as
// its error names it ("FILE: PLACE: WHAT"), in the order the checks find
// them; empty when the file loads, `config` then set as LoadConfig sets it.
std::vector<std::string> ConfigProblems(const std::string& path, Config& config);

// The configuration as JSON text without its password hashes, for the
// daemon's children: they must not hold a secret they do not need.
std::string ConfigTextWithoutSecrets(const Config& config);

// Reads a text made by ConfigTextWithoutSecrets. The share paths are not
// looked at again: they were checked when the file was read.
bool ParseConfigText(const std::string& path, const std::string& text, Config& config,
                     std::string& error);

// Replaces the password hash of `user` in the file at `path`, atomically
// (write, fsync, rename), keeping every other setting. The file must still
// be a valid configuration.
// With `onlyIf`, only when the user's hash in the file is still that one:
// false, the file untouched, when someone changed it meanwhile.
bool StorePasswordHash(const std::string& path, const std::string& user, const std::string& hash,
                       std::string& error, const std::string* onlyIf = nullptr);

}  // namespace orva
