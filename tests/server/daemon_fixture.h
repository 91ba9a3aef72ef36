// The daemon over loopback, as its users meet it: a real btrfs share with
// snapshots taken by `orva snapshot create`, users with their own uids,
// groups, passwords and private files, and `orva serve` started as a child
// process with the settings a test needs. Every daemon a test starts is
// stopped with SIGTERM at the end (and must exit 0); the share, the mounts
// and the children go away also when the test fails.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "btrfs_volume.h"
#include "scratch.h"

#include "run_orva.h"

namespace orva::testing {

struct TestUser {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // supplementary, as configured
    std::string password;       // empty: no password_hash, cannot log in
    std::string privateFile;    // below the share root, in a 0700 folder of
                                // theirs; dave has none
};

// Alice and bob are in "staff" (which may read the share and its "team"
// folder), carol is not; dave has no password. Each user's private file
// appears in a different number of visible snapshots (3, 2, 1), so that a
// history answer tells whose it is.
const TestUser& Alice();
const TestUser& Bob();
const TestUser& Carol();
const TestUser& Dave();
constexpr gid_t kStaffGid = 5300;
constexpr gid_t kGuestsGid = 5301;

constexpr char kApi[] = "ORVA.Quillbay.Snapshot";
constexpr char kShare[] = "photos";
constexpr char kSessionCookie[] = "orva_session";

// In name order; the one hidden snapshot is left out of every answer.
struct SnapshotPlan {
    std::string name;
    std::string desc;
    bool hide;
};
const std::vector<SnapshotPlan>& Snapshots();

struct HttpReply {
    bool answered = false;  // false: no HTTP answer at all (`error` says why)
    std::string error;
    int status = 0;
    std::string body;
    Json::Value json;                                 // the body parsed; null when it is not JSON
    std::multimap<std::string, std::string> headers;  // names in lower case

    size_t HeaderCount(const std::string& lowerName) const { return headers.count(lowerName); }
    std::string Header(const std::string& lowerName) const;
};

// One HTTP/1.1 client of the daemon on 127.0.0.1, its own connection, with
// keep-alive when asked. Not shared between threads.
class HttpClient {
public:
    explicit HttpClient(int port, bool keepAlive = false);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // `session` empty: no cookie.
    HttpReply Post(const std::string& target, const std::string& body,
                   const std::string& session = "");
    HttpReply Get(const std::string& target, const std::string& session = "");
    // Any request with exactly these extra headers.
    HttpReply Send(const std::string& method, const std::string& target, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers);

    // POST /api/login; the session id, or "" when the login failed (the
    // reply says how).
    std::string Login(const TestUser& user, HttpReply* reply = nullptr);
    // POST /api with {"api","version","method","params"}.
    HttpReply Call(const std::string& session, const std::string& api, int version,
                   const std::string& method, const Json::Value& params);
    // GET /api?api=..&version=..&method=..&<each param>, every value a string.
    HttpReply CallForm(const std::string& session, const std::string& api, int version,
                       const std::string& method,
                       const std::vector<std::pair<std::string, std::string>>& params);

    // How many requests this client sent.
    size_t sent() const { return sent_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    size_t sent_ = 0;
};

// A started `orva serve`.
struct Daemon {
    pid_t pid = -1;  // also its process group
    int port = 0;
    std::string config;
    std::string log;    // its stderr, a file
    int stdoutFd = -1;  // kept open: a write to a closed pipe would kill it
    bool stopped = false;
};

// The body of a host refusal: {"code": N, "data": {"message": ...}}.
Json::Value RefusalBody(int code, const char* message);

// Whether a Date header's value is an IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT") of today, give or take a day: the daemon's clock, not a
// date of a file.
bool IsDateOfNow(const std::string& value);

// The daemon's access lines ("orva: access ..."), one per HTTP request;
// with `method`, only those of calls of that method.
std::vector<std::string> AccessLines(const Daemon& daemon, const std::string& method = "");

// The lines of an application/x-ndjson answer, each parsed: progress lines,
// then the answer.
std::vector<Json::Value> StreamLines(const std::string& body);

// POST /api with `body` as `session` on a connection of its own, read until
// the first progress line has come (or 30 seconds passed), so that a test
// can go away in the middle of a streamed call: that connection, still
// open, and what came in `read`; -1 (a failure of the test) when it could
// not connect or send.
int PostUntilProgress(int port, const std::string& session, const std::string& body,
                      std::string* read);

// Processes below `pid` (children, their children, ...), from /proc.
std::vector<pid_t> Descendants(pid_t pid);
// Pids of the daemon's processes whose name the hang module set while it
// sleeps.
std::vector<pid_t> HangingWorkers(const Daemon& daemon);
std::string Comm(pid_t pid);
// Resident set size in bytes; 0 when the process is gone.
size_t ResidentBytes(pid_t pid);
// A self-signed certificate for 127.0.0.1 named `name` and its key (0600),
// made by Debian's openssl: a P-256 key, or an RSA one.
void MakeTestCertificate(const std::string& certificate, const std::string& key,
                         const std::string& name, bool rsa = false);
// Polls `done` until it holds or `seconds` pass; whether it held.
bool WaitUntil(const std::function<bool()>& done, double seconds);
// Polls the daemon's log until it holds `text` or `seconds` pass; whether
// it came (a line written once an answer's last chunk went out, say).
bool WaitForLog(const Daemon& daemon, const std::string& text, double seconds);

// The sanitizer's allocator holds freed memory back on purpose (to catch
// use after free), so memory bounds are checked in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
#define ORVA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVA_TEST_ASAN 1
#endif
#endif
#ifdef ORVA_TEST_ASAN
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a configuration with the share, the users and `settings` (the
    // daemon's keys, on top of listen "127.0.0.1:0", front_user "nobody"),
    // starts `orva serve` on it and waits for its "listening" line. Null,
    // after a failure that shows the daemon's stderr, when it does not come.
    Daemon* StartDaemon(const Json::Value& settings);
    // The configuration StartDaemon would start, written to `path`.
    void WriteDaemonConfig(const std::string& path, const Json::Value& settings);
    // SIGTERM, then AwaitExit.
    void StopDaemon(Daemon& daemon);
    // A bounded wait for the daemon to end; expects exit status 0, no
    // process of its group left behind and no secret in its log.
    void AwaitExit(Daemon& daemon);

    // What `orva call` answers for the same request as `user`: the oracle
    // for every answer a module gives.
    Json::Value Oracle(const TestUser& user, const std::string& api, int version,
                       const std::string& method, const Json::Value& params);

    // Every session id a test saw; none may show in a daemon's log.
    void RememberSecret(const std::string& secret) { secrets_.push_back(secret); }

    // Alice, Bob and Carol logged in on `client`, in that order: each one's
    // session id by name, remembered as a secret. A login that fails is a
    // failure of the test (see HasFailure()), and its id is "".
    std::map<std::string, std::string> LogInEachUser(HttpClient& client);

    const std::string& share() const { return share_; }

private:
    void MakeTree();
    void TakeSnapshots();
    Json::Value BaseConfig() const;

    std::unique_ptr<BtrfsVolume> volume_;
    std::unique_ptr<ScratchDir> scratch_;
    std::string share_;
    std::string modulesDir_;
    std::string baseConfig_;  // without daemon settings: for `orva snapshot` and the oracle
    std::map<std::string, std::string> hashes_;  // user -> password hash
    std::vector<std::string> secrets_;
    std::vector<std::unique_ptr<Daemon>> daemons_;
};

}  // namespace orva::testing
