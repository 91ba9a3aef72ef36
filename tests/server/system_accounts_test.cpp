// `orva serve` with "accounts": "system": real local accounts made with
// useradd for the test (and removed after it, also when it fails), their
// passwords checked by Debian's pam_unix through a PAM service the test
// writes into /etc/pam.d. Logins the rules admit or refuse, a group of an
// access list that reaches a user only through the system, an account
// removed or moved to other groups while its session is open, and a PAM
// stack that hangs for one user while another logs in; a group of
// administrators as the system has it.
#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "server/refusals.h"

namespace orva::testing {
namespace {

using std::chrono::steady_clock;

constexpr unsigned kPamTimeoutSeconds = 2;
// A worker keeps an account's answer for a second; a bound, with room.
constexpr double kAccountKeptSeconds = 3;

Json::Value NoParams() { return Json::Value(Json::objectValue); }

std::string Shell(const std::vector<std::string>& args) {
    const CommandResult result = RunProgram(args[0], {args.begin() + 1, args.end()});
    return result.status == 0 ? "" : args[0] + " " + args[1] + ": " + result.err;
}

// Names no one else uses: the pid keeps two runs side by side apart.
std::string Name(const std::string& role) {
    return "orvat" + std::to_string(getpid()) + "-" + role;
}

struct Account {
    std::string role;
    bool systemAccount;  // useradd -r: a uid below UID_MIN
    std::vector<std::string> groups;
};

// "web" may log in (allowed_groups), "team" may read the share (its ACL).
const Account kAccounts[] = {
    {"alice", false, {"web", "team"}}, {"bob", false, {"team"}},
    {"daemon", true, {"web", "team"}}, {"robot", true, {"web", "team"}},
    {"slow", false, {"web", "team"}},  {"carol", false, {"web", "team"}},
    {"linger", false, {"web", "team"}}, {"expired", false, {"web", "team"}},
    {"renew", false, {"web", "team"}},
};

// Whether `pid` still runs: a zombie has ended (one this process, the
// subreaper, would have to reap).
bool Running(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z';
}

class SystemAccountsTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* group : {"web", "team"}) {
            ASSERT_EQ(Shell({"/usr/sbin/groupadd", Name(group)}), "");
            groups_.push_back(Name(group));
        }
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        ASSERT_NE(crypt_gensalt_rn("$y$", 1, nullptr, 0, salt, sizeof salt), nullptr);
        for (const Account& account : kAccounts) {
            TestUser user{Name(account.role), 0, 0, {}, account.role + "-Pw-31415", ""};
            crypt_data work{};
            const char* hash = crypt_rn(user.password.c_str(), salt, &work, sizeof work);
            ASSERT_NE(hash, nullptr);
            std::string groups;
            for (const std::string& group : account.groups) {
                groups += (groups.empty() ? "" : ",") + Name(group);
            }
            std::vector<std::string> args = {"/usr/sbin/useradd",
                                             user.name,
                                             "-M",
                                             "-s",
                                             "/usr/sbin/nologin",
                                             "-G",
                                             groups,
                                             "-p",
                                             hash};
            if (account.systemAccount) args.push_back("-r");
            ASSERT_EQ(Shell(args), "");
            users_.push_back(user.name);
            const passwd* entry = getpwnam(user.name.c_str());
            ASSERT_NE(entry, nullptr);
            user.uid = entry->pw_uid;
            user.gid = entry->pw_gid;
            RememberSecret(user.password);
            RememberSecret(hash);
            accounts_[account.role] = user;
        }
        // Debian's pam_unix, after a step that, for one user, hangs in a
        // session of its own, and for another leaves a process of its own
        // session behind; each writes its sleeper's pid to a file.
        // nodelay: a wrong password is answered at once, not 2 s later.
        script_ = files_ / "hang-for-one";
        const std::string sleeper = "/bin/sh -c 'echo $$ >\"$0\"; exec /bin/sleep 30'";
        ASSERT_TRUE(WriteFile(
            script_, "#!/bin/sh\n"
                     "case \"$PAM_USER\" in\n" +
                         Name("slow") + ") exec /usr/bin/setsid -w " + sleeper + " " +
                         SleeperFile("slow") + " ;;\n" + Name("linger") +
                         ") /usr/bin/setsid " + sleeper + " " + SleeperFile("linger") +
                         " </dev/null >/dev/null 2>&1 &\n"
                         "  while [ ! -s " +
                         SleeperFile("linger") +
                         " ]; do /bin/sleep 0.01; done ;;\n"
                         "esac\n"
                         "exit 0\n"));
        ASSERT_EQ(chmod(script_.c_str(), 0755), 0);
        service_ = "/etc/pam.d/" + Name("pam");
        ASSERT_TRUE(WriteFile(service_, "auth required pam_exec.so quiet " + script_ +
                                            "\n"
                                            "auth required pam_unix.so nodelay\n"
                                            "account required pam_unix.so\n"));
        Json::Value share;
        share["name"] = kShare;
        share["path"] = this->share();
        share["acl"][0]["group"] = Name("team");
        share["acl"][0]["access"] = "ro";
        Json::Value& settings = settings_;
        settings["accounts"] = "system";
        settings["pam_service"] = Name("pam");
        settings["pam_timeout_seconds"] = kPamTimeoutSeconds;
        settings["allowed_groups"].append(Name("web"));
        settings["system_users"].append(Name("daemon"));
        settings["administrators"][0]["group"] = Name("team");
        settings["users"] = Json::Value(Json::arrayValue);
        settings["groups"] = Json::Value(Json::arrayValue);
        settings["shares"].append(share);
        daemon_ = StartDaemon(settings);
        ASSERT_NE(daemon_, nullptr);
    }

    void TearDown() override {
        // A sleeper a failing test left behind.
        for (const char* role : {"slow", "linger"}) {
            const pid_t pid = Sleeper(role);
            if (pid > 0 && Running(pid)) kill(pid, SIGKILL);
        }
        DaemonTest::TearDown();
        for (const std::string& user : users_) EXPECT_EQ(Shell({"/usr/sbin/userdel", user}), "");
        for (const std::string& group : groups_) {
            EXPECT_EQ(Shell({"/usr/sbin/groupdel", group}), "");
        }
        if (!service_.empty()) unlink(service_.c_str());
        if (!delayService_.empty()) unlink(delayService_.c_str());
    }

    const TestUser& User(const std::string& role) { return accounts_.at(role); }

    std::string SleeperFile(const std::string& role) const {
        return files_ / (role + ".pid");
    }
    // The pid the PAM step's sleeper wrote for `role`; 0 before it did.
    pid_t Sleeper(const std::string& role) const {
        const std::string text = ReadFile(SleeperFile(role));
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }

    Json::Value Whoami(HttpClient& client, const std::string& session) {
        return client.Call(session, "Test.Whoami", 1, "whoami", NoParams()).json;
    }

    static gid_t Gid(const std::string& group) {
        const struct group* entry = getgrnam(Name(group).c_str());
        return entry != nullptr ? entry->gr_gid : 0;
    }

    Daemon* daemon_ = nullptr;
    std::vector<std::string> users_;  // made, to remove
    std::vector<std::string> groups_;
    std::map<std::string, TestUser> accounts_;
    std::string script_;
    std::string service_;
    std::string delayService_;  // one test's own
    Json::Value settings_;      // the daemon's
    ScratchDir files_;
};

TEST_F(SystemAccountsTest, AdmitsOnlyWhomPamAndTheRulesAdmit) {
    struct Case {
        const char* what;
        const char* role;
        bool rightPassword;
        int status;
    };
    const Case cases[] = {
        {"an account in allowed_groups", "alice", true, 200},
        {"a wrong password", "alice", false, 401},
        {"an account outside allowed_groups", "bob", true, 401},
        {"a system account named in system_users", "daemon", true, 200},
        {"a system account not named there", "robot", true, 401},
    };
    HttpClient client(daemon_->port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestUser user = User(c.role);
        if (!c.rightPassword) user.password += "x";
        HttpReply reply;
        const std::string session = client.Login(user, &reply);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status != 200) {
            EXPECT_EQ(reply.json, RefusalBody(kLoginFailed.code, kLoginFailed.message));
            continue;
        }
        RememberSecret(session);
        const Json::Value who = Whoami(client, session);
        EXPECT_EQ(who["data"]["after"]["euid"].asUInt(), User(c.role).uid) << who;
        EXPECT_EQ(who["data"]["after"]["egid"].asUInt(), User(c.role).gid) << who;
    }
}

TEST_F(SystemAccountsTest, AGroupOfTheAclReachesItsMembersAsTheSystemHasThem) {
    HttpClient client(daemon_->port);
    const std::string session = client.Login(User("alice"));
    ASSERT_NE(session, "");
    RememberSecret(session);
    const Json::Value who = Whoami(client, session);
    const Json::Value& groups = who["data"]["after"]["groups"];
    for (const char* group : {"web", "team"}) {
        EXPECT_TRUE(std::any_of(groups.begin(), groups.end(),
                                [&](const Json::Value& gid) { return gid.asUInt() == Gid(group); }))
            << group << " in " << who;
    }
    HttpReply shares = client.Call(session, "ORVA.Files", 1, "shares", NoParams());
    ASSERT_EQ(shares.json["data"]["shares"].size(), 1u) << shares.body;
    EXPECT_EQ(shares.json["data"]["shares"][0]["access"], "ro");

    // Out of the ACL's group in the system: out of the share, on the same
    // session, within the second a worker keeps an account.
    ASSERT_EQ(Shell({"/usr/bin/gpasswd", "-d", User("alice").name, Name("team")}), "");
    EXPECT_TRUE(WaitUntil(
        [&] {
            shares = client.Call(session, "ORVA.Files", 1, "shares", NoParams());
            return shares.json["data"]["shares"] == Json::Value(Json::arrayValue);
        },
        kAccountKeptSeconds))
        << shares.body;
    // Out of allowed_groups: the session is over.
    ASSERT_EQ(Shell({"/usr/bin/gpasswd", "-d", User("alice").name, Name("web")}), "");
    EXPECT_TRUE(WaitUntil(
        [&] {
            shares = client.Call(session, "ORVA.Files", 1, "shares", NoParams());
            return shares.json == RefusalBody(kNotLoggedIn.code, kNotLoggedIn.message);
        },
        kAccountKeptSeconds))
        << shares.body;
}

// "administrators" names a system group: its members as the system has
// them now, so that one taken out of it is one no more, on the same
// session, within the second a worker keeps an account.
TEST_F(SystemAccountsTest, AnAdministratorsGroupCountsAsTheSystemHasIt) {
    HttpClient client(daemon_->port);
    const std::string session = client.Login(User("carol"));
    ASSERT_NE(session, "");
    RememberSecret(session);
    Json::Value share(Json::objectValue);
    share["share"] = kShare;
    HttpReply listed = client.Call(session, "ORVA.Admin", 1, "list", share);
    ASSERT_EQ(listed.json["code"].asInt(), 0) << listed.body;

    ASSERT_EQ(Shell({"/usr/bin/gpasswd", "-d", User("carol").name, Name("team")}), "");
    EXPECT_TRUE(WaitUntil(
        [&] {
            listed = client.Call(session, "ORVA.Admin", 1, "list", share);
            return listed.json["code"].asInt() == 2101;
        },
        kAccountKeptSeconds))
        << listed.body;
}

TEST_F(SystemAccountsTest, AnAccountRemovedWhileLoggedInLosesItsSession) {
    HttpClient client(daemon_->port);
    const std::string session = client.Login(User("carol"));
    ASSERT_NE(session, "");
    RememberSecret(session);
    ASSERT_EQ(Whoami(client, session)["data"]["after"]["euid"].asUInt(), User("carol").uid);

    ASSERT_EQ(Shell({"/usr/sbin/userdel", User("carol").name}), "");
    users_.erase(std::find(users_.begin(), users_.end(), User("carol").name));
    HttpReply after;
    EXPECT_TRUE(WaitUntil(
        [&] {
            after = client.Call(session, "Test.Whoami", 1, "whoami", NoParams());
            return after.status == kNotLoggedIn.httpStatus;
        },
        kAccountKeptSeconds))
        << after.body;
    EXPECT_EQ(after.json, RefusalBody(kNotLoggedIn.code, kNotLoggedIn.message));
}

TEST_F(SystemAccountsTest, APamStackThatHangsIsCutOffWhileOthersLogIn) {
    const auto start = steady_clock::now();
    std::future<HttpReply> slow = std::async(std::launch::async, [this] {
        HttpClient client(daemon_->port);
        HttpReply reply;
        client.Login(User("slow"), &reply);
        return reply;
    });
    // The slow check holds one checking thread; the next login gets another.
    ASSERT_TRUE(WaitUntil(
        [this] {
            const std::vector<pid_t> below = Descendants(daemon_->pid);
            return std::any_of(below.begin(), below.end(),
                               [](pid_t pid) { return Comm(pid) == "sleep"; });
        },
        kPamTimeoutSeconds));
    HttpClient client(daemon_->port);
    HttpReply good;
    EXPECT_NE(client.Login(User("alice"), &good), "") << good.body;
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(kPamTimeoutSeconds));

    const HttpReply cut = slow.get();
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(cut.status, kInternalError.httpStatus) << cut.body;
    EXPECT_EQ(cut.json, RefusalBody(kInternalError.code, kInternalError.message));
    EXPECT_GE(took, std::chrono::seconds(kPamTimeoutSeconds));
    EXPECT_LT(took, std::chrono::seconds(kPamTimeoutSeconds + 3));
    // What the stack started went with it, though in a session of its own.
    const pid_t sleeper = Sleeper("slow");
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(WaitUntil([sleeper] { return !Running(sleeper); }, 2));
}

// A PAM step that leaves a process of its own session behind and succeeds:
// the login goes on, and the process ends with the check.
TEST_F(SystemAccountsTest, WhatAPamStepLeavesBehindEndsWithTheCheck) {
    HttpClient client(daemon_->port);
    HttpReply reply;
    const std::string session = client.Login(User("linger"), &reply);
    EXPECT_NE(session, "") << reply.body;
    RememberSecret(session);
    const pid_t sleeper = Sleeper("linger");
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(WaitUntil([sleeper] { return !Running(sleeper); }, 2));
}

// Every refusal waits out the delay PAM asks for after a failure, not
// only a wrong password: an expired account, or one whose password must
// first be changed, is refused by pam_acct_mgmt after the right password,
// and an answer that came sooner would tell so. Here PAM asks (through
// pam_faildelay) for far more than pam_timeout_seconds, so that a refusal
// that waits is cut off (1922) rather than answered 401; a success does
// not wait.
TEST_F(SystemAccountsTest, EveryRefusalWaitsOutPamsFailureDelay) {
    ASSERT_EQ(Shell({"/usr/bin/chage", "-E", "0", User("expired").name}), "");
    ASSERT_EQ(Shell({"/usr/bin/chage", "-d", "0", User("renew").name}), "");
    delayService_ = "/etc/pam.d/" + Name("pam-delay");
    ASSERT_TRUE(WriteFile(delayService_, "auth optional pam_faildelay.so delay=60000000\n"
                                         "auth required pam_unix.so nodelay\n"
                                         "account required pam_unix.so\n"));
    Json::Value settings = settings_;
    settings["pam_service"] = Name("pam-delay");
    Daemon* daemon = StartDaemon(settings);
    ASSERT_NE(daemon, nullptr);

    struct Case {
        const char* what;
        const char* role;
        bool rightPassword;
        bool waited;  // cut off in PAM's delay
    };
    const Case cases[] = {
        {"a right password", "alice", true, false},
        {"a wrong password", "alice", false, true},
        {"an expired account", "expired", true, true},
        {"a password that must be changed first", "renew", true, true},
        {"an account outside allowed_groups", "bob", true, true},
    };
    HttpClient client(daemon->port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestUser user = User(c.role);
        if (!c.rightPassword) user.password += "x";
        HttpReply reply;
        const std::string session = client.Login(user, &reply);
        if (!c.waited) {
            EXPECT_EQ(reply.status, 200) << reply.body;
            RememberSecret(session);
            continue;
        }
        EXPECT_EQ(reply.status, kInternalError.httpStatus) << reply.body;
        EXPECT_EQ(reply.json, RefusalBody(kInternalError.code, kInternalError.message));
    }
}

}  // namespace
}  // namespace orva::testing
