// `orva serve` over loopback: logins and sessions, the three methods as a
// JSON body and as a GET form (each answer what `orva call` gives the same
// user), the host's refusals, workers that die or overrun, SIGTERM with jobs
// in flight, and 200 clients of three users at once.
#include <crypt.h>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_fixture.h"
#include "server/login.h"
#include "server/refusals.h"

namespace orva::testing {
namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

Json::Value Settings(std::initializer_list<std::pair<const char*, Json::Value>> entries) {
    Json::Value settings(Json::objectValue);
    for (const auto& [key, value] : entries) settings[key] = value;
    return settings;
}

Json::Value NoParams() { return Json::Value(Json::objectValue); }

Json::Value Params(const std::string& path) {
    Json::Value params(Json::objectValue);
    params["path"] = path;
    return params;
}

// A refusal's body; a malformed request's also says why.
Json::Value Body(const Refusal& refusal, const std::string& reason = "") {
    Json::Value body = RefusalBody(refusal.code, refusal.message);
    if (!reason.empty()) body["data"]["reason"] = reason;
    return body;
}

// Every parameter a string: the request a GET form can carry too.
bool AsForm(const Json::Value& params, Form& form) {
    form.clear();
    for (const std::string& name : params.getMemberNames()) {
        if (!params[name].isString()) return false;
        form.emplace_back(name, params[name].asString());
    }
    return true;
}

std::string Describe(const HttpReply& reply) {
    if (!reply.answered) return "no answer: " + reply.error;
    return std::to_string(reply.status) + " " + reply.body;
}

// The identity a worker has between requests: root, umask 022, and none of
// the test users' ids in its groups.
bool IsHostIdentity(const Json::Value& identity) {
    if (identity["euid"] != 0 || identity["egid"] != 0 || identity["umask"] != 022) return false;
    for (const Json::Value& gid : identity["groups"]) {
        for (const TestUser* user : {&Alice(), &Bob(), &Carol()}) {
            if (gid.asUInt() == user->gid ||
                std::count(user->groups.begin(), user->groups.end(), gid.asUInt()) > 0) {
                return false;
            }
        }
    }
    return true;
}

struct Cookie {
    std::string name;
    std::string value;
    std::set<std::string> attributes;  // lower case, as "name=value" or "name"
};

Cookie ParseCookie(const std::string& header) {
    Cookie cookie;
    std::istringstream parts(header);
    std::string part;
    bool first = true;
    while (std::getline(parts, part, ';')) {
        const size_t begin = part.find_first_not_of(' ');
        part = begin == std::string::npos ? "" : part.substr(begin);
        if (first) {
            const size_t equals = part.find('=');
            cookie.name = part.substr(0, equals);
            cookie.value = equals == std::string::npos ? "" : part.substr(equals + 1);
            first = false;
            continue;
        }
        for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        cookie.attributes.insert(part);
    }
    return cookie;
}

// The "Uid", "Gid" and "Groups" lines of /proc/PID/status, as numbers.
std::map<std::string, std::vector<unsigned>> ProcessIds(pid_t pid) {
    std::map<std::string, std::vector<unsigned>> ids = {{"Uid", {}}, {"Gid", {}}, {"Groups", {}}};
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        const size_t colon = line.find(':');
        const auto found = ids.find(line.substr(0, colon));
        if (colon == std::string::npos || found == ids.end()) continue;
        std::istringstream numbers(line.substr(colon + 1));
        for (unsigned id = 0; numbers >> id;) found->second.push_back(id);
    }
    return ids;
}

// Which of the daemon's processes `pid` is: the master itself, the front
// (the one that gave up root) or a worker.
std::string Role(const Daemon& daemon, pid_t pid) {
    if (pid == daemon.pid) return "master";
    const std::vector<unsigned> uids = ProcessIds(pid).at("Uid");
    return !uids.empty() && uids[0] == 0 ? "worker" : "front";
}

Json::Value Sleep(int seconds) {
    Json::Value params;
    params["seconds"] = seconds;
    return params;
}

TEST_F(DaemonTest, LoginSetsAStrictCookieAndRefusesEveryBadLoginAlike) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 1}}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port);

    std::set<std::string> sessions;
    for (const TestUser* user : {&Alice(), &Bob(), &Alice()}) {
        SCOPED_TRACE(user->name);
        HttpReply reply;
        const std::string session = client.Login(*user, &reply);
        RememberSecret(session);
        ASSERT_FALSE(session.empty()) << Describe(reply);
        Json::Value expected;
        expected["code"] = 0;
        expected["data"]["session"] = session;
        EXPECT_EQ(reply.json, expected) << reply.body;
        sessions.insert(session);

        // Only for this site's pages, out of scripts' reach, never sent
        // along by another site's requests. The other cookie is the
        // known-browser one (name_throttle_test.cpp).
        ASSERT_EQ(reply.HeaderCount("set-cookie"), 2u);
        std::string header;
        for (auto [at, end] = reply.headers.equal_range("set-cookie"); at != end; ++at) {
            if (ParseCookie(at->second).name == kSessionCookie) header = at->second;
        }
        const Cookie cookie = ParseCookie(header);
        EXPECT_EQ(cookie.name, kSessionCookie);
        EXPECT_EQ(cookie.value, session);
        for (const char* attribute : {"httponly", "samesite=strict", "path=/"}) {
            EXPECT_EQ(cookie.attributes.count(attribute), 1u) << attribute << " missing in " << header;
        }
        for (const std::string& attribute : cookie.attributes) {
            EXPECT_NE(attribute.compare(0, 7, "domain="), 0) << header;
        }

        // The session is the user's.
        const HttpReply whoami = client.Call(session, "Test.Whoami", 1, "whoami", NoParams());
        EXPECT_EQ(whoami.status, 200) << Describe(whoami);
        EXPECT_EQ(whoami.json["data"]["user"], user->name) << Describe(whoami);
    }
    EXPECT_EQ(sessions.size(), 3u) << "two logins were given the same session";

    // A wrong password, an unknown user and a user without a password are
    // told the same, so that the answer says nothing of who exists.
    TestUser wrong = Alice();
    wrong.password = "alice-Pw-27182";
    TestUser empty = Bob();
    empty.password = "";
    TestUser unknown = Carol();
    unknown.name = "mallory";
    TestUser noHash = Dave();
    noHash.password = "dave-Pw-14142";
    const TestUser bad[] = {wrong, empty, unknown, noHash};
    // All from one address: fewer than it may fail before it is slowed down.
    static_assert(std::size(bad) < LoginThrottle::kFreeFailures);
    for (const TestUser& user : bad) {
        SCOPED_TRACE(user.name + " \"" + user.password + "\"");
        if (!user.password.empty()) RememberSecret(user.password);
        HttpReply reply;
        EXPECT_EQ(client.Login(user, &reply), "");
        EXPECT_EQ(reply.status, kLoginFailed.httpStatus) << Describe(reply);
        EXPECT_EQ(reply.json, Body(kLoginFailed)) << reply.body;
        EXPECT_EQ(reply.HeaderCount("set-cookie"), 0u);
    }
    const std::pair<const char*, const char*> malformed[] = {
        {"{\"user\": \"alice\",", "the body is not JSON"},
        {"[\"alice\", \"alice-Pw-31415\"]", "the body is not a JSON object"},
    };
    for (const auto& [body, reason] : malformed) {
        SCOPED_TRACE(body);
        const HttpReply reply = client.Post("/api/login", body);
        EXPECT_EQ(reply.status, kMalformedRequest.httpStatus) << Describe(reply);
        EXPECT_EQ(reply.json, Body(kMalformedRequest, reason)) << reply.body;
        EXPECT_EQ(reply.HeaderCount("set-cookie"), 0u);
    }
    // Each attempt is on the record, good or not, without its secrets.
    StopDaemon(*daemon);
    EXPECT_EQ(AccessLines(*daemon).size(), client.sent());
}

TEST_F(DaemonTest, OnlySessionsTheMasterIssuedAndNotEndedAreAccepted) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 1}}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port);
    const std::string first = client.Login(Alice());
    const std::string second = client.Login(Alice());
    RememberSecret(first);
    RememberSecret(second);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());

    const auto served = [&client](std::vector<std::pair<std::string, std::string>> headers) {
        headers.emplace_back("Content-Type", "application/json");
        return client.Send("POST", "/api",
                           "{\"api\":\"Test.Whoami\",\"version\":1,\"method\":\"whoami\","
                           "\"params\":{}}",
                           headers);
    };
    const auto cookie = [](const std::string& value) {
        return std::vector<std::pair<std::string, std::string>>{{"Cookie", value}};
    };
    // A browser sends the site's other cookies along.
    const HttpReply among = served(cookie("theme=dark; orva_session=" + first + "; lang=en"));
    EXPECT_EQ(among.status, 200) << Describe(among);
    EXPECT_EQ(among.json["data"]["user"], "alice");

    std::string flipped = first;
    flipped.back() = flipped.back() == 'a' ? 'b' : 'a';
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
        refused = {
            {"no cookie", {}},
            {"another cookie only", cookie("theme=dark")},
            {"an empty id", cookie("orva_session=")},
            {"a made-up id", cookie("orva_session=00112233445566778899aabbccddeeff")},
            {"the id with its last character changed", cookie("orva_session=" + flipped)},
            {"the id and one more character", cookie("orva_session=" + first + "0")},
            {"the id less its last character",
             cookie("orva_session=" + first.substr(0, first.size() - 1))},
            {"the id as another cookie's name", cookie(first + "=1")},
        };
    for (const auto& [what, headers] : refused) {
        SCOPED_TRACE(what);
        const HttpReply posted = served(headers);
        EXPECT_EQ(posted.status, kNotLoggedIn.httpStatus) << Describe(posted);
        EXPECT_EQ(posted.json, Body(kNotLoggedIn)) << posted.body;
        const HttpReply got =
            client.Send("GET", "/api?api=Test.Whoami&version=1&method=whoami", "", headers);
        EXPECT_EQ(got.status, kNotLoggedIn.httpStatus) << Describe(got);
        EXPECT_EQ(got.json, Body(kNotLoggedIn)) << got.body;
    }

    // Logout ends that session and no other.
    const HttpReply logout = client.Post("/api/logout", "", first);
    EXPECT_EQ(logout.status, 200) << Describe(logout);
    EXPECT_EQ(logout.json["code"], 0) << logout.body;
    const HttpReply ended = client.Call(first, "Test.Whoami", 1, "whoami", NoParams());
    EXPECT_EQ(ended.status, kNotLoggedIn.httpStatus) << Describe(ended);
    EXPECT_EQ(ended.json, Body(kNotLoggedIn)) << ended.body;
    const HttpReply endedForm = client.CallForm(first, "Test.Whoami", 1, "whoami", {});
    EXPECT_EQ(endedForm.json, Body(kNotLoggedIn)) << Describe(endedForm);
    const HttpReply other = client.Call(second, "Test.Whoami", 1, "whoami", NoParams());
    EXPECT_EQ(other.status, 200) << Describe(other);
    EXPECT_EQ(other.json["data"]["user"], "alice");

    // A session left idle past session_idle_seconds ends; a new login works.
    StopDaemon(*daemon);
    Daemon* idle = StartDaemon(Settings({{"workers", 1}, {"session_idle_seconds", 1}}));
    ASSERT_NE(idle, nullptr);
    HttpClient idleClient(idle->port);
    const std::string session = idleClient.Login(Bob());
    RememberSecret(session);
    ASSERT_FALSE(session.empty());
    const HttpReply fresh = idleClient.Call(session, "Test.Whoami", 1, "whoami", NoParams());
    EXPECT_EQ(fresh.status, 200) << Describe(fresh);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const HttpReply expired = idleClient.Call(session, "Test.Whoami", 1, "whoami", NoParams());
    EXPECT_EQ(expired.status, kNotLoggedIn.httpStatus) << Describe(expired);
    EXPECT_EQ(expired.json, Body(kNotLoggedIn)) << expired.body;
    const std::string again = idleClient.Login(Bob());
    RememberSecret(again);
    EXPECT_EQ(idleClient.Call(again, "Test.Whoami", 1, "whoami", NoParams()).status, 200);
}

// Every answer a module gives is HTTP 200 with the code and data `orva call`
// prints for the same user and request, typed or as a form; what the user's
// own uid and groups may not stat has no history for them.
TEST_F(DaemonTest, MethodsAnswerOverHttpWhatOrvaCallAnswers) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 2}}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port);
    std::map<std::string, std::string> sessions = LogInEachUser(client);
    ASSERT_FALSE(HasFailure());
    Json::Value list = Params("/photos");
    list["real_path"] = share();
    Json::Value typedRealPath = Params("/photos");
    typedRealPath["real_path"] = true;
    Json::Value typedPath;
    typedPath["path"] = 5;
    Json::Value arrayPath;
    arrayPath["path"].append("/photos/a.txt");

    constexpr int kNull = -1;  // data is null
    constexpr int kAny = -2;   // no item count to check
    struct Case {
        const TestUser& user;
        int version;
        std::string method;
        Json::Value params;
        int code;
        int items;  // entries in data.items, or kNull / kAny
    };
    const Case cases[] = {
        {Alice(), 1, "list", list, 0, 3},
        {Bob(), 2, "list", list, 0, 3},
        {Alice(), 1, "history", Params("/photos/a.txt"), 0, 3},
        {Carol(), 2, "history", Params("/photos/a.txt"), 0, 3},
        {Alice(), 1, "desc", Params("/photos/#snapshot/s2"), 0, kAny},
        {Carol(), 2, "desc", Params("/photos/#snapshot/s3-hidden"), 0, kAny},
        // Each user's own 0700 folder, and one only "staff" may enter.
        {Alice(), 1, "history", Params("/photos" + Alice().privateFile), 0, 3},
        {Bob(), 1, "history", Params("/photos" + Alice().privateFile), 0, kNull},
        {Bob(), 1, "history", Params("/photos" + Bob().privateFile), 0, 2},
        {Carol(), 2, "history", Params("/photos" + Carol().privateFile), 0, 1},
        {Carol(), 1, "history", Params("/photos" + Bob().privateFile), 0, kNull},
        {Bob(), 1, "history", Params("/photos/team/plan.txt"), 0, 3},
        {Carol(), 1, "history", Params("/photos/team/plan.txt"), 0, kNull},
        // The check table's refusals.
        {Alice(), 1, "history", typedPath, 120, kAny},
        {Alice(), 2, "desc", arrayPath, 120, kAny},
        {Bob(), 1, "list", typedRealPath, 120, kAny},
        {Bob(), 1, "list", Params("/photos"), 120, kAny},
        {Alice(), 1, "desc", Json::Value(Json::objectValue), 120, kAny},
        // The module's own.
        {Alice(), 1, "history", Params("/photos/#snapshot/s1/a.txt"), 400, kAny},
        {Alice(), 2, "desc", Params("/photos/#snapshot/s9"), 400, kAny},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user.name + " v" + std::to_string(c.version) + " " + c.method + " " +
                     Compact(c.params));
        const Json::Value expected = Oracle(c.user, kApi, c.version, c.method, c.params);
        ASSERT_EQ(expected["code"], c.code) << Compact(expected);
        if (c.items == kNull) {
            ASSERT_TRUE(expected["data"].isNull()) << Compact(expected);
        }
        if (c.items >= 0) {
            ASSERT_EQ(expected["data"]["items"].size(), static_cast<Json::ArrayIndex>(c.items))
                << Compact(expected);
        }
        const std::string& session = sessions[c.user.name];
        const HttpReply posted = client.Call(session, kApi, c.version, c.method, c.params);
        EXPECT_EQ(posted.status, 200) << Describe(posted);
        EXPECT_EQ(posted.json, expected) << posted.body;
        Form form;
        if (AsForm(c.params, form)) {
            const HttpReply got = client.CallForm(session, kApi, c.version, c.method, form);
            EXPECT_EQ(got.status, 200) << Describe(got);
            EXPECT_EQ(got.json, expected) << got.body;
        }
    }
    // The daemon is the configured number of workers and its front, which
    // gave up root for "nobody" for good: real, effective, saved and file
    // system ids, and every group but nobody's own.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::vector<unsigned> nobodyUids(4, nobody->pw_uid);
    const std::vector<unsigned> nobodyGids(4, nobody->pw_gid);
    size_t workers = 0;
    size_t fronts = 0;
    for (const pid_t pid : Descendants(daemon->pid)) {
        if (Role(*daemon, pid) == "worker") {
            ++workers;
            continue;
        }
        ++fronts;
        const std::map<std::string, std::vector<unsigned>> ids = ProcessIds(pid);
        EXPECT_EQ(ids.at("Uid"), nobodyUids);
        EXPECT_EQ(ids.at("Gid"), nobodyGids);
        for (const unsigned gid : ids.at("Groups")) EXPECT_EQ(gid, nobody->pw_gid);
    }
    EXPECT_EQ(workers, 2u);
    EXPECT_EQ(fronts, 1u);

    // A request's identity is its user's: ids and groups as `orva call`
    // switches to them, and the host's again before the next request.
    for (const TestUser* user : {&Alice(), &Bob(), &Carol(), &Alice()}) {
        SCOPED_TRACE(user->name);
        const Json::Value expected = Oracle(*user, "Test.Whoami", 1, "whoami", NoParams());
        ASSERT_EQ(expected["data"]["after"]["euid"], static_cast<int>(user->uid))
            << Compact(expected);
        const HttpReply reply =
            client.Call(sessions[user->name], "Test.Whoami", 1, "whoami", NoParams());
        EXPECT_EQ(reply.status, 200) << Describe(reply);
        EXPECT_EQ(reply.json["code"], 0) << reply.body;
        EXPECT_EQ(reply.json["data"]["user"], user->name) << reply.body;
        EXPECT_EQ(reply.json["data"]["after"], expected["data"]["after"]) << reply.body;
        EXPECT_TRUE(IsHostIdentity(reply.json["data"]["before"])) << reply.body;
    }
}

// What a worker holds of io_uring: whether a ring is among its descriptors,
// and its seccomp mode (0: none, 2: a filter).
struct RingUse {
    bool holdsRing = false;
    std::string seccomp;
};

RingUse RingUseOf(pid_t pid) {
    RingUse use;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fds.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            char target[256];
            const std::string link = fds + "/" + entry->d_name;
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            if (length > 0 &&
                std::string(target, static_cast<size_t>(length)) == "anon_inode:[io_uring]") {
                use.holdsRing = true;
            }
        }
        closedir(dir);
    }
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Seccomp:", 0) == 0) {
            use.seccomp = line.substr(line.find_first_not_of(" \t", 8));
        }
    }
    return use;
}

// "history" answers alike whether a worker probes the snapshots through a
// ring or, with "io_uring": false, one after another: the private folders
// of each user, a file of the group, the share's root. The workers of the
// second refuse themselves io_uring and hold no ring; those of the first
// keep theirs from one user's request to the next.
TEST_F(DaemonTest, HistoryAnswersAlikeWithAndWithoutIoUring) {
    Daemon* rings = StartDaemon(Settings({{"workers", 1}}));
    ASSERT_NE(rings, nullptr);
    Daemon* inTurn = StartDaemon(Settings({{"workers", 1}, {"io_uring", false}}));
    ASSERT_NE(inTurn, nullptr);
    struct Case {
        const TestUser& user;
        std::string path;
    };
    const Case cases[] = {
        {Alice(), "/photos" + Alice().privateFile},
        {Bob(), "/photos" + Alice().privateFile},
        {Bob(), "/photos" + Bob().privateFile},
        {Carol(), "/photos/team/plan.txt"},
        {Bob(), "/photos/team/plan.txt"},
        {Carol(), "/photos"},
        {Alice(), "/photos/a.txt"},
    };
    std::map<Daemon*, std::vector<std::string>> bodies;
    for (Daemon* daemon : {rings, inTurn}) {
        HttpClient client(daemon->port);
        std::map<std::string, std::string> sessions = LogInEachUser(client);
        ASSERT_FALSE(HasFailure());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.user.name + " " + c.path + (daemon == rings ? "" : ", in turn"));
            const Json::Value expected = Oracle(c.user, kApi, 1, "history", Params(c.path));
            const HttpReply reply =
                client.Call(sessions[c.user.name], kApi, 1, "history", Params(c.path));
            EXPECT_EQ(reply.json, expected) << reply.body;
            bodies[daemon].push_back(reply.body);
        }
    }
    EXPECT_EQ(bodies[rings], bodies[inTurn]);
    for (Daemon* daemon : {rings, inTurn}) {
        size_t workers = 0;
        for (const pid_t pid : Descendants(daemon->pid)) {
            if (Role(*daemon, pid) != "worker") continue;
            ++workers;
            const RingUse use = RingUseOf(pid);
            EXPECT_EQ(use.holdsRing, daemon == rings);
            EXPECT_EQ(use.seccomp, daemon == rings ? "0" : "2");
        }
        EXPECT_EQ(workers, 1u);
    }
}

// Nothing a client sends can forge a line of the daemon's log or reach a
// terminal raw: a path and a user name holding a line feed and a whole
// forged access line, carriage returns, escapes, bells and backspaces.
TEST_F(DaemonTest, NoClientByteStartsALogLineOrReachesTheTerminalRaw) {
    Daemon* daemon = StartDaemon(Settings({}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port);
    const std::string session = client.Login(Alice());
    RememberSecret(session);
    const std::string forged =
        "\norva: access 2024-05-01T12:00:00.000Z user=\"root\" api=\"x\" code=0 "
        "ms=1\r\x1b[2J\x07\x08";
    for (const std::string& path : {"/nosuch" + forged, "/photos/a.txt" + forged}) {
        const HttpReply reply =
            client.CallForm(session, "ORVA.Quillbay.Snapshot", 1, "history", {{"path", path}});
        EXPECT_TRUE(reply.answered) << reply.error;
    }
    Json::Value login;
    login["user"] = "alice" + forged;
    login["password"] = "wrong";
    EXPECT_EQ(client.Post("/api/login", Compact(login)).status, kLoginFailed.httpStatus);
    StopDaemon(*daemon);

    const std::string log = ReadFile(daemon->log);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("user=\"root\""), std::string::npos) << "a forged line: " << line;
    }
    for (const char raw : {'\r', '\x1b', '\x07', '\x08'}) {
        EXPECT_EQ(log.find(raw), std::string::npos)
            << "the byte " << static_cast<int>(raw) << " reached the log raw";
    }
}

// A password stored with an older method is stored again with the current
// one at the user's next good login, in the file and in the daemon's own
// configuration: a reload then sees no changed password and keeps the
// session.
TEST_F(DaemonTest, AGoodLoginRehashesAnOldHashAndKeepsTheSession) {
    Daemon* daemon = StartDaemon(Settings({}));
    ASSERT_NE(daemon, nullptr);
    std::string error;
    Json::Value config = ParseJson(ReadFile(daemon->config));
    struct crypt_data work {};
    const char* old = crypt_r(Alice().password.c_str(), "$6$rounds=5000$abcdefghijklmnop$", &work);
    ASSERT_NE(old, nullptr);
    for (Json::Value& user : config["users"]) {
        if (user["name"] == Alice().name) user["password_hash"] = old;
    }
    ASSERT_TRUE(WriteFile(daemon->config, Compact(config)));
    ASSERT_EQ(chmod(daemon->config.c_str(), 0600), 0);
    const auto reloads = [daemon] {
        const std::string log = ReadFile(daemon->log);
        size_t count = 0;
        for (size_t at = log.find("configuration reloaded"); at != std::string::npos;
             at = log.find("configuration reloaded", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_EQ(kill(daemon->pid, SIGHUP), 0);
    ASSERT_TRUE(WaitUntil([&] { return reloads() == 1; }, 10));

    HttpClient client(daemon->port);
    const std::string session = client.Login(Alice());
    RememberSecret(session);
    ASSERT_FALSE(session.empty());
    std::string stored;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const Json::Value now = ParseJson(ReadFile(daemon->config));
            for (const Json::Value& user : now["users"]) {
                if (user["name"] == Alice().name) stored = user["password_hash"].asString();
            }
            return stored.rfind("$6$", 0) != 0;
        },
        10))
        << stored;
    EXPECT_EQ(stored.rfind("$y$", 0), 0u) << stored;
    RememberSecret(stored);

    ASSERT_EQ(kill(daemon->pid, SIGHUP), 0);
    ASSERT_TRUE(WaitUntil([&] { return reloads() == 2; }, 10));
    const HttpReply still = client.Call(session, "Test.Whoami", 1, "whoami", NoParams());
    EXPECT_EQ(still.status, 200) << Describe(still);
    HttpClient again(daemon->port);
    RememberSecret(again.Login(Alice()));
    StopDaemon(*daemon);
}

// The front serves inside its seccomp filter; the master and the workers,
// which switch identities and read the shares, do not.
TEST_F(DaemonTest, TheFrontServesInsideItsSandbox) {
    Daemon* daemon = StartDaemon(Settings({}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port);
    RememberSecret(client.Login(Alice()));
    std::map<std::string, std::set<std::string>> modes;
    for (const pid_t pid : Descendants(daemon->pid)) {
        std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Seccomp:", 0) == 0) modes[Role(*daemon, pid)].insert(line.substr(9));
        }
    }
    EXPECT_EQ(modes["front"], std::set<std::string>{"2"});
    EXPECT_EQ(modes["worker"], std::set<std::string>{"0"});
    StopDaemon(*daemon);
}

TEST_F(DaemonTest, RequestsNoRowCanServeGetTheirOwnRefusal) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 1}}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port);
    const std::string session = client.Login(Alice());
    RememberSecret(session);
    ASSERT_FALSE(session.empty());

    // A malformed request's refusal says what is wrong with it.
    const std::string api = kApi;
    const std::string query = "/api?path=%2Fphotos%2Fa.txt&api=";
    const std::string notJson = "the body is not JSON";
    const std::string notObject = "the body is not a JSON object";
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        const Refusal& refusal;
        std::string reason;
    };
    const Case cases[] = {
        {"POST", "/api", "{\"api\": \"" + api + "\",", kMalformedRequest, notJson},
        {"POST", "/api", "[1, 2]", kMalformedRequest, notObject},
        {"POST", "/api", "\"history\"", kMalformedRequest, notObject},
        {"POST", "/api", "{\"api\":\"" + api + "\",\"version\":1,\"params\":{}}", kMalformedRequest,
         "\"method\" must be a non-empty string"},
        {"POST", "/api",
         "{\"api\":\"" + api + "\",\"version\":\"one\",\"method\":\"history\",\"params\":{}}",
         kMalformedRequest, "\"version\" must be an integer"},
        {"POST", "/api",
         "{\"api\":\"" + api + "\",\"version\":1,\"method\":\"history\",\"params\":[\"/photos\"]}",
         kMalformedRequest, "\"params\" must be an object"},
        {"GET", "/api?version=1&method=history&path=%2Fphotos", "", kMalformedRequest,
         "\"api\" must be a non-empty string"},
        {"GET", query + api + "&version=one&method=history", "", kMalformedRequest,
         "\"version\" must be an integer"},
        {"POST", "/api",
         "{\"api\":\"ORVA.Nothing\",\"version\":1,\"method\":\"history\",\"params\":{}}",
         kUnknownApi, ""},
        {"GET", query + "ORVA.Nothing&version=1&method=history", "", kUnknownApi, ""},
        {"POST", "/api",
         "{\"api\":\"" + api + "\",\"version\":3,\"method\":\"history\",\"params\":{}}",
         kUnknownVersion, ""},
        {"GET", query + api + "&version=3&method=history", "", kUnknownVersion, ""},
        {"POST", "/api",
         "{\"api\":\"" + api + "\",\"version\":1,\"method\":\"frobnicate\",\"params\":{}}",
         kUnknownMethod, ""},
        {"GET", query + api + "&version=1&method=frobnicate", "", kUnknownMethod, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        const HttpReply reply = c.method == "POST" ? client.Post(c.target, c.body, session)
                                                   : client.Get(c.target, session);
        EXPECT_EQ(reply.status, c.refusal.httpStatus) << Describe(reply);
        EXPECT_EQ(reply.json, Body(c.refusal, c.reason)) << reply.body;
    }
    const HttpReply after = client.Call(session, kApi, 1, "history", Params("/photos/a.txt"));
    EXPECT_EQ(after.status, 200) << Describe(after);
    EXPECT_EQ(after.json["code"], 0) << after.body;
    // Refused requests are on the record too.
    StopDaemon(*daemon);
    EXPECT_EQ(AccessLines(*daemon).size(), client.sent());
}

// A page of another site can make a browser send a request with the
// user's cookie: a form's POST (text/plain, form-urlencoded or multipart:
// no JSON without asking first), a link or an <img>. Each is refused
// before any worker or the master sees it, and what the site's own page
// sends is served.
TEST_F(DaemonTest, RequestsFromOtherSitesAndPostsThatAreNotJsonAreRefused) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 1}}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port);
    const std::string session = client.Login(Alice());
    RememberSecret(session);
    ASSERT_FALSE(session.empty());

    const std::string own = "http://127.0.0.1:" + std::to_string(daemon->port);
    const std::string call = "{\"api\":\"" + std::string(kApi) +
                             "\",\"version\":1,\"method\":\"history\","
                             "\"params\":{\"path\":\"/photos/a.txt\"}}";
    const std::string form =
        "/api?api=" + std::string(kApi) + "&version=1&method=history&path=%2Fphotos%2Fa.txt";
    const std::string login = "{\"user\":\"alice\",\"password\":\"wrong\"}";
    const std::string notJson = "a POST must carry application/json";
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        Form headers;  // beside the cookie
        int status;
        int code;  // of the body; -1: not JSON (the page)
        std::string reason;
    };
    const Case cases[] = {
        // Where a request comes from.
        {"POST", "/api", call, {{"Content-Type", "application/json"}}, 200, 0, ""},
        {"POST", "/api", call,
         {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}}, 200, 0, ""},
        {"POST", "/api", call, {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "none"}},
         200, 0, ""},
        {"POST", "/api", call, {{"Content-Type", "application/json"}, {"Origin", own}}, 200, 0, ""},
        {"POST", "/api", call,
         {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}, 403, 1923, ""},
        {"POST", "/api", call,
         {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "Cross-Site"}}, 403, 1923, ""},
        {"POST", "/api", call,
         {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, 403, 1923, ""},
        {"POST", "/api", call,
         {{"Content-Type", "application/json"},
          {"Origin", "https://127.0.0.1:" + std::to_string(daemon->port)}},
         403, 1923, ""},
        {"POST", "/api", call, {{"Content-Type", "application/json"}, {"Origin", "null"}}, 403,
         1923, ""},
        {"POST", "/api", call,
         {{"Content-Type", "application/json"}, {"Origin", own}, {"Sec-Fetch-Site", "cross-site"}},
         403, 1923, ""},
        {"GET", form, "", {}, 200, 0, ""},
        {"GET", form, "", {{"Sec-Fetch-Site", "cross-site"}}, 403, 1923, ""},
        {"GET", form, "", {{"Origin", "http://evil.example"}}, 403, 1923, ""},
        {"GET", "/api/download?path=%2Fphotos%2Fa.txt", "", {{"Sec-Fetch-Site", "cross-site"}},
         403, 1923, ""},
        {"POST", "/api/login", login,
         {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}, 403, 1923, ""},
        {"POST", "/api/logout", "", {{"Origin", "http://evil.example"}}, 403, 1923, ""},
        // The page itself may be opened from another site's link.
        {"GET", "/", "", {{"Sec-Fetch-Site", "cross-site"}}, 200, -1, ""},
        // What a form of another site can post.
        {"POST", "/api", call, {}, 400, 1912, notJson},
        {"POST", "/api", call, {{"Content-Type", "text/plain"}}, 400, 1912, notJson},
        {"POST", "/api", call, {{"Content-Type", "text/plain; charset=utf-8"}}, 400, 1912, notJson},
        {"POST", "/api", call, {{"Content-Type", "application/x-www-form-urlencoded"}}, 400, 1912,
         notJson},
        {"POST", "/api", call, {{"Content-Type", "multipart/form-data; boundary=x"}}, 400, 1912,
         notJson},
        {"POST", "/api", call, {{"Content-Type", "application/jsonp"}}, 400, 1912, notJson},
        {"POST", "/api/login", login, {{"Content-Type", "text/plain"}}, 400, 1912, notJson},
        {"POST", "/api/logout", "", {{"Content-Type", "text/plain"}}, 400, 1912, notJson},
        // JSON in any case, with parameters.
        {"POST", "/api", call, {{"Content-Type", "Application/JSON; charset=utf-8"}}, 200, 0, ""},
        {"POST", "/api", call, {{"Content-Type", "application/json ; charset=utf-8"}}, 200, 0, ""},
    };
    for (const Case& c : cases) {
        std::string described = c.method + " " + c.target;
        for (const auto& [name, value] : c.headers) described += " | " + name + ": " + value;
        SCOPED_TRACE(described);
        Form headers = c.headers;
        headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + session);
        const HttpReply reply = client.Send(c.method, c.target, c.body, headers);
        ASSERT_TRUE(reply.answered) << reply.error;
        EXPECT_EQ(reply.status, c.status) << Describe(reply);
        if (c.code == kCrossSite.code) {
            EXPECT_EQ(reply.json, Body(kCrossSite)) << reply.body;
        } else if (c.code == kMalformedRequest.code) {
            EXPECT_EQ(reply.json, Body(kMalformedRequest, c.reason)) << reply.body;
        } else if (c.code == 0) {
            EXPECT_EQ(reply.json["code"], 0) << reply.body;
        }
    }
    // Neither refused logout ended the session.
    const HttpReply after = client.Call(session, kApi, 1, "history", Params("/photos/a.txt"));
    EXPECT_EQ(after.json["code"], 0) << Describe(after);
    StopDaemon(*daemon);
}

// A GET is what a page on another port of this host (the same site, so
// the cookie goes along) makes a browser send with an <img src>: the GET
// form serves every method that changes nothing as the POST form does, and
// refuses, unrun, each method that writes.
TEST_F(DaemonTest, TheGetFormServesOnlyTheMethodsThatChangeNothing) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 2}}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port, true);
    const std::string session = client.Login(Alice());
    RememberSecret(session);
    ASSERT_FALSE(session.empty());

    const std::string restored = share() + "/alice/secret (restored from s1).txt";
    struct Case {
        std::string api;
        int version;
        std::string method;
        Form params;
        bool changes;
    };
    // Every method of both modules.
    std::vector<Case> cases;
    for (const int version : {1, 2}) {
        cases.push_back({kApi, version, "list", {{"path", "/photos"}, {"real_path", share()}}, false});
        cases.push_back({kApi, version, "history", {{"path", "/photos/a.txt"}}, false});
        cases.push_back({kApi, version, "desc", {{"path", "/photos/#snapshot/s1"}}, false});
    }
    const std::string files = "ORVA.Files";
    cases.push_back({files, 1, "shares", {}, false});
    cases.push_back({files, 1, "list", {{"path", "/photos"}}, false});
    cases.push_back({files, 1, "download", {{"path", "/photos/a.txt"}}, false});
    cases.push_back({files, 1, "versions", {{"path", "/photos/a.txt"}}, false});
    cases.push_back({files, 1, "find", {{"path", "/photos"}, {"name", "a"}}, false});
    cases.push_back({files, 1, "diff", {{"path", "/photos/#snapshot/s1/a.txt"}}, false});
    cases.push_back({files, 1, "restore",
                     {{"path", "/photos/#snapshot/s1/alice/secret.txt"}, {"mode", "copy"}}, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.api + " " + std::to_string(c.version) + " " + c.method);
        const HttpReply got = client.CallForm(session, c.api, c.version, c.method, c.params);
        Json::Value params(Json::objectValue);
        for (const auto& [name, value] : c.params) params[name] = value;
        if (c.changes) {
            EXPECT_EQ(got.status, kChangeByGet.httpStatus) << Describe(got);
            EXPECT_EQ(got.json, Body(kChangeByGet)) << got.body;
            EXPECT_EQ(got.Header("allow"), "POST");
            EXPECT_NE(access(restored.c_str(), F_OK), 0) << "the GET restored " << restored;
            // The same as a POST is served: the refusal was the form's.
            const HttpReply posted = client.Call(session, c.api, c.version, c.method, params);
            EXPECT_EQ(posted.status, 200) << Describe(posted);
            EXPECT_EQ(posted.json["code"], 0) << posted.body;
            EXPECT_EQ(access(restored.c_str(), F_OK), 0) << restored;
        } else {
            const HttpReply posted = client.Call(session, c.api, c.version, c.method, params);
            EXPECT_EQ(got.status, 200) << Describe(got);
            EXPECT_EQ(got.status, posted.status);
            EXPECT_EQ(got.body, posted.body);
        }
    }
    StopDaemon(*daemon);
}

// One worker, so that the request after the failure must be served by the
// worker the master started in place of the one that failed.
TEST_F(DaemonTest, WorkerThatDiesOrOverrunsIsReplacedAndItsClientToldWhy) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 1}, {"job_timeout_seconds", 3}}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port);
    const std::string session = client.Login(Alice());
    RememberSecret(session);
    ASSERT_FALSE(session.empty());

    struct Case {
        const char* what;
        bool kill;  // else the job runs past job_timeout_seconds
        const Refusal& refusal;
    };
    for (const Case& c : {Case{"killed", true, kWorkerDied}, Case{"overran", false, kTimeLimit}}) {
        SCOPED_TRACE(c.what);
        HttpReply hung;
        std::thread job([&] {
            HttpClient own(daemon->port);
            hung = own.Call(session, "Test.Hang", 1, "sleep", Sleep(30));
        });
        std::vector<pid_t> workers;
        EXPECT_TRUE(WaitUntil([&] { return !(workers = HangingWorkers(*daemon)).empty(); }, 20));
        if (c.kill && workers.size() == 1) {
            EXPECT_EQ(kill(workers[0], SIGKILL), 0);
        }
        job.join();
        EXPECT_EQ(hung.status, c.refusal.httpStatus) << Describe(hung);
        EXPECT_EQ(hung.json, Body(c.refusal)) << hung.body;
        ASSERT_EQ(workers.size(), 1u);
        EXPECT_TRUE(WaitUntil([&] { return Comm(workers[0]) != "orva-hang"; }, 20))
            << "the hung worker " << workers[0] << " is still there";

        const HttpReply next = client.Call(session, "Test.Whoami", 1, "whoami", NoParams());
        EXPECT_EQ(next.status, 200) << Describe(next);
        EXPECT_EQ(next.json["code"], 0) << next.body;
        EXPECT_EQ(next.json["data"]["after"]["euid"], static_cast<int>(Alice().uid)) << next.body;
        EXPECT_TRUE(IsHostIdentity(next.json["data"]["before"])) << next.body;
        const std::vector<pid_t> now = Descendants(daemon->pid);
        EXPECT_NE(next.json["data"]["pid"], workers[0]) << next.body;
        EXPECT_EQ(std::count(now.begin(), now.end(), next.json["data"]["pid"].asInt()), 1)
            << "the request was not served by one of the daemon's workers: " << next.body;
    }
}

TEST_F(DaemonTest, SigtermAnswersTheJobsInFlightThenExitsZero) {
    constexpr int kWorkers = 2;
    constexpr int kSeconds = 2;
    Daemon* daemon = StartDaemon(Settings({{"workers", kWorkers}}));
    ASSERT_NE(daemon, nullptr);
    std::vector<std::string> sessions;
    {
        HttpClient client(daemon->port);
        for (const TestUser* user : {&Alice(), &Bob(), &Carol(), &Alice()}) {
            sessions.push_back(client.Login(*user));
            RememberSecret(sessions.back());
            ASSERT_FALSE(sessions.back().empty());
        }
    }
    // Two jobs running in the workers, two more sent after them.
    std::vector<HttpReply> replies(sessions.size());
    std::vector<std::thread> jobs;
    const auto send = [&](size_t i) {
        jobs.emplace_back([&, i] {
            HttpClient own(daemon->port);
            replies[i] = own.Call(sessions[i], "Test.Hang", 1, "sleep", Sleep(kSeconds));
        });
    };
    for (size_t i = 0; i < kWorkers; ++i) send(i);
    const bool running = WaitUntil(
        [&] { return HangingWorkers(*daemon).size() == static_cast<size_t>(kWorkers); }, 20);
    for (size_t i = kWorkers; i < sessions.size(); ++i) send(i);
    // Time for the later two to reach the daemon; which way they are
    // answered is checked below either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(running);
    EXPECT_EQ(kill(daemon->pid, SIGTERM), 0);
    for (std::thread& job : jobs) job.join();
    AwaitExit(*daemon);

    Json::Value slept;
    slept["code"] = 0;
    slept["data"]["slept"] = kSeconds;
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        const HttpReply& reply = replies[i];
        if (i < kWorkers || reply.status == 200) {
            EXPECT_EQ(reply.status, 200) << Describe(reply);
            EXPECT_EQ(reply.json, slept) << reply.body;
        } else {
            // Waiting for a worker when the signal came: told so.
            EXPECT_EQ(reply.status, kShuttingDown.httpStatus) << Describe(reply);
            EXPECT_EQ(reply.json, Body(kShuttingDown)) << reply.body;
        }
    }
}

// 200 clients of three users at once, each with its own connection and
// session, for a few seconds: every answer is the asking user's, none is
// an error, and no process of the daemon grows.
TEST_F(DaemonTest, TwoHundredClientsOfThreeUsersEachGetTheirOwnAnswers) {
    constexpr size_t kClients = 200;
    constexpr auto kRun = std::chrono::seconds(3);
    constexpr size_t kGrowthBound = 8 * 1024 * 1024;  // per process; a leak check
    // Event loops of their own for most workers: jobs go between loops.
    Daemon* daemon =
        StartDaemon(Settings({{"workers", 4}, {"front_threads", 3}, {"queue_limit", 400}}));
    ASSERT_NE(daemon, nullptr);

    struct Expected {
        Json::Value after;  // Test.Whoami's identity for the user
        Json::Value own;    // history of the user's private file
        Json::Value team;   // history of team/plan.txt
    };
    const TestUser* const users[] = {&Alice(), &Bob(), &Carol()};
    std::map<std::string, Expected> expected;
    for (const TestUser* user : users) {
        Expected& e = expected[user->name];
        e.after = Oracle(*user, "Test.Whoami", 1, "whoami", NoParams())["data"]["after"];
        e.own = Oracle(*user, kApi, 1, "history", Params("/photos" + user->privateFile));
        e.team = Oracle(*user, kApi, 2, "history", Params("/photos/team/plan.txt"));
        ASSERT_EQ(e.after["euid"], static_cast<int>(user->uid));
        ASSERT_EQ(e.own["code"], 0);
    }
    ASSERT_NE(expected["alice"].own, expected["bob"].own);
    ASSERT_NE(expected["alice"].team, expected["carol"].team);

    std::mutex mutex;
    std::condition_variable changed;
    size_t ready = 0;
    bool go = false;
    std::vector<std::string> errors;
    size_t errorCount = 0;
    std::atomic<size_t> requests{0};
    std::vector<std::string> sessions(kClients);
    const auto note = [&](size_t client, const std::string& what, const HttpReply& reply) {
        const std::lock_guard<std::mutex> lock(mutex);
        ++errorCount;
        if (errors.size() < 10) {
            errors.push_back("client " + std::to_string(client) + " (" + users[client % 3]->name +
                             ") " + what + ": " + Describe(reply));
        }
    };
    // One round of the three requests, each answer checked against the user.
    const auto round = [&](size_t i, HttpClient& client) {
        const TestUser& user = *users[i % 3];
        const Expected& e = expected.at(user.name);
        const HttpReply whoami = client.Call(sessions[i], "Test.Whoami", 1, "whoami", NoParams());
        if (whoami.status != 200 || whoami.json["code"] != 0 ||
            whoami.json["data"]["user"] != user.name || whoami.json["data"]["after"] != e.after ||
            !IsHostIdentity(whoami.json["data"]["before"])) {
            note(i, "whoami", whoami);
        }
        const HttpReply own =
            client.Call(sessions[i], kApi, 1, "history", Params("/photos" + user.privateFile));
        if (own.status != 200 || own.json != e.own) note(i, "own history", own);
        const HttpReply team =
            client.CallForm(sessions[i], kApi, 2, "history", {{"path", "/photos/team/plan.txt"}});
        if (team.status != 200 || team.json != e.team) note(i, "team history", team);
        requests += 3;
    };

    std::vector<std::thread> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            // The first round on a connection of its own that closes
            // before the client waits for the others: an idle connection
            // would hold one of the front's threads meanwhile.
            {
                HttpClient client(daemon->port);
                HttpReply login;
                sessions[i] = client.Login(*users[i % 3], &login);
                if (sessions[i].empty()) {
                    note(i, "login", login);
                } else {
                    round(i, client);
                }
            }
            std::unique_lock<std::mutex> lock(mutex);
            ++ready;
            changed.notify_all();
            changed.wait(lock, [&] { return go; });
            lock.unlock();
            if (sessions[i].empty()) return;
            // Then as a browser would: one kept-alive connection.
            HttpClient client(daemon->port, true);
            const auto end = std::chrono::steady_clock::now() + kRun;
            while (std::chrono::steady_clock::now() < end) round(i, client);
        });
    }
    const auto sample = [&] {
        std::map<pid_t, size_t> sizes;
        sizes[daemon->pid] = ResidentBytes(daemon->pid);
        for (const pid_t pid : Descendants(daemon->pid)) sizes[pid] = ResidentBytes(pid);
        return sizes;
    };
    std::map<pid_t, size_t> start;
    {
        std::unique_lock<std::mutex> lock(mutex);
        const bool all =
            changed.wait_for(lock, std::chrono::seconds(120), [&] { return ready == kClients; });
        EXPECT_TRUE(all) << ready << " of " << kClients << " clients logged in";
        lock.unlock();
        start = sample();
        lock.lock();
        go = true;
        changed.notify_all();
    }
    for (std::thread& client : clients) client.join();
    const std::map<pid_t, size_t> end = sample();
    for (const std::string& session : sessions) RememberSecret(session);

    RecordProperty("requests", static_cast<int>(requests.load()));
    EXPECT_EQ(errorCount, 0u) << ::testing::PrintToString(errors);
    // The sanitizer's allocator holds freed memory back on purpose, to
    // catch use after free; there the accesses are checked, and the plain
    // build checks the memory.
    if (kSanitizedAllocator) return;
    for (const auto& [pid, before] : start) {
        const auto after = end.find(pid);
        if (after == end.end() || after->second == 0 || before == 0) continue;
        EXPECT_LE(after->second, before + kGrowthBound)
            << "the " << Role(*daemon, pid) << " " << pid << " grew from " << before << " to "
            << after->second << " bytes over " << requests.load() << " requests";
    }
}

}  // namespace
}  // namespace orva::testing
