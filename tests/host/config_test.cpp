// The configuration file on disk: what a valid one yields, and that every
// mistake an operator can make is refused with one line that names the file
// and the mistake.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "config/config.h"
#include "scratch.h"

namespace orva {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchDir;

// Texts name the scratch directory as @DIR@; it holds the share "photos".
std::string Expand(std::string text, const std::string& dir) {
    // The search resumes after the inserted directory, not at it, so a directory name that itself
    // held the marker could not be expanded again or loop for ever. With dir "/tmp/x", the text
    // "@DIR@/photos" matches at 0, becomes "/tmp/x/photos", and the next search starts at 6. A
    // text without the marker comes back unchanged.
    for (size_t at = text.find("@DIR@"); at != std::string::npos;
         at = text.find("@DIR@", at + dir.size())) {
        // 5 is the length of "@DIR@" and must change along with the marker.
        text.replace(at, 5, dir);
    }
    return text;
}

// Gives each test a scratch directory of its own with a real "photos" directory in it. The
// configuration file does not exist until a test calls Write, so a test decides for itself what is
// on disk before it loads.
class ConfigTest : public ::testing::Test {
protected:
    // The assertions are fatal on purpose: gtest does not run a test's body after a fatal failure
    // in SetUp, so no test works on a half-made directory.
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        // A share's path must be an existing directory for the file to load, so the texts need
        // this one to be there before any LoadConfig call.
        ASSERT_EQ(mkdir((scratch_ / "photos").c_str(), 0755), 0);
        file_ = scratch_ / "orva.json";
    }

    // As a careful administrator writes it: root's, 0600.
    void Write(const std::string& text) {
        // A failed assertion here leaves only this helper, not the test that called it. The test
        // is still marked as failed, but its later lines run on.
        ASSERT_TRUE(testing::WriteFile(file_, Expand(text, scratch_.path())));
        // Set explicitly because the mode of a newly made file depends on the umask, and a file
        // written over keeps the mode an earlier case gave it. Tests that want another mode must
        // call chmod after Write, not before.
        ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
    }

    ScratchDir scratch_;
    std::string file_;
};

// What a careless administrator leaves is refused, naming the file and
// the fix: a file others may write, or that is another user's, or that
// others may read while it holds hashes; a web user who is root, or has
// root's group.
TEST_F(ConfigTest, UnsafeFilesAndRootUsersAreRefused) {
    // The two texts differ only in the password hash. That lets the table show that being readable
    // by others matters only with a hash inside: 0644 is refused for this text and accepted for
    // the next one.
    const std::string withHash =
        R"({"users": [{"name": "alice", "uid": 5001, "gid": 5001, "password_hash": "$y$j9T$s$h"}]})";
    const std::string withoutHash = R"({"users": [{"name": "alice", "uid": 5001, "gid": 5001}]})";
    // One file state per row: content, mode and owner together decide the outcome, so a row varies
    // as few of them as it can from root's 0600.
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        uid_t owner;  // root: as written
        // This is a fragment of the message. Two fragments stop right after "chmod o-r " or "chmod
        // go-w ", just before the part that varies with the scratch directory.
        std::string refusal;  // empty: loads
    };
    // The write rules are tried on the text without hashes, to show that they hold even when there
    // is no secret in the file: 0602 gives others the write bit, 0620 gives it to the group.
    // Reading by the group is allowed even with hashes, hence the 0640 row that loads. The last
    // three rows have a good mode and owner, so only the ids in the text can cause the refusal.
    const Case cases[] = {
        {"root's 0600 with hashes", withHash, 0600, 0, ""},
        {"0644 without hashes", withoutHash, 0644, 0, ""},
        {"0640 with hashes", withHash, 0640, 0, ""},
        {"others may read the hashes", withHash, 0644, 0,
         "readable by others and holds password hashes (chmod o-r "},
        {"others may write", withoutHash, 0602, 0, "writable by its group or by others (chmod go-w "},
        {"its group may write", withoutHash, 0620, 0, "writable by its group or by others"},
        {"another user's", withoutHash, 0600, 5001, "owned by uid 5001, neither root nor"},
        {"a root user", R"({"users": [{"name": "r", "uid": 0, "gid": 5001}]})", 0600, 0,
         "users[0].uid: uid 0 is root's"},
        {"root's group", R"({"users": [{"name": "r", "uid": 5001, "gid": 0}]})", 0600, 0,
         "users[0].gid: gid 0 is root's group"},
        {"root's group among the others",
         R"({"users": [{"name": "r", "uid": 5001, "gid": 5001, "groups": [5100, 0]}]})", 0600, 0,
         "users[0].groups[1]: group 0 is root's group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != 0 && geteuid() != 0) continue;  // only root gives files away
        Write(c.text);
        // Comes after Write, which has just put the mode back to 0600.
        ASSERT_EQ(chmod(file_.c_str(), c.mode), 0);
        // A group of -1 tells chown to leave the group as it is, so only the owner varies between
        // the rows.
        ASSERT_EQ(chown(file_.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        Config config;
        std::string error;
        // An empty refusal means that the load must succeed, so one comparison covers both kinds
        // of row. It is an EXPECT so that one wrong row does not hide the results of the rows
        // after it.
        EXPECT_EQ(LoadConfig(file_, config, error), c.refusal.empty()) << error;
        if (!c.refusal.empty()) {
            EXPECT_THAT(error, ::testing::HasSubstr(c.refusal));
            // The file name must come first, followed by a colon, and not merely appear somewhere
            // in the message.
            EXPECT_THAT(error, ::testing::StartsWith(file_ + ": "));
        }
        ASSERT_EQ(chown(file_.c_str(), 0, static_cast<gid_t>(-1)), 0);
    }
}

TEST_F(ConfigTest, ValidFileLoadsWithDefaults) {
    // Leaves out the optional parts in turn: bob has no groups and no hash, "photos" has no
    // snapshot settings, and the top level sets no directories and no address. Both shares use the
    // same path, which is allowed; only their names have to differ.
    Write(R"({
      "users": [{"name": "alice", "uid": 5001, "gid": 5001, "groups": [5100, 5200],
                 "password_hash": "$y$j9T$salt$hash"},
                {"name": "bob", "uid": 5002, "gid": 5002}],
      "groups": [{"name": "staff", "gid": 5100}],
      "shares": [{"name": "photos", "path": "@DIR@/photos",
                  "acl": [{"user": "alice", "access": "rw"},
                          {"group": "staff", "access": "ro"},
                          {"user": "bob", "access": "none"}]},
                 {"name": "flat", "path": "@DIR@/photos", "snapshots": "directory",
                  "snapshot_browsing": true}]
    })");
    Config config;
    std::string error;
    ASSERT_TRUE(LoadConfig(file_, config, error)) << error;

    // The path is not a key in the file; the loader records where the configuration came from.
    EXPECT_EQ(config.path, file_);
    EXPECT_EQ(config.stateDir, "/var/lib/orva");
    EXPECT_EQ(config.modulesDir, "/usr/lib/orva/webapi");
    EXPECT_EQ(config.listen, "127.0.0.1:5080");

    const UserEntry* alice = config.FindUser("alice");
    // Fatal, because the next lines follow the pointer; a null one would crash the test program
    // instead of failing this test.
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->uid, 5001u);
    EXPECT_EQ(alice->gid, 5001u);
    // The supplementary groups keep the order of the file, and the primary group 5001 is not added
    // to them.
    EXPECT_EQ(alice->groups, (std::vector<gid_t>{5100, 5200}));
    EXPECT_EQ(alice->passwordHash, "$y$j9T$salt$hash");
    ASSERT_NE(config.FindUser("bob"), nullptr);
    EXPECT_TRUE(config.FindUser("bob")->groups.empty());
    EXPECT_EQ(config.FindUser("bob")->passwordHash, "");  // cannot log in
    ASSERT_NE(config.FindGroup("staff"), nullptr);
    EXPECT_EQ(config.FindGroup("staff")->gid, 5100u);

    const ShareEntry* photos = config.FindShare("photos");
    ASSERT_NE(photos, nullptr);
    EXPECT_EQ(photos->path, scratch_ / "photos");
    // "photos" does not say which kind of snapshots it has, so this and the next line check the
    // defaults: btrfs, and no browsing. "flat" sets both to the opposite, which shows that the
    // keys are really read.
    EXPECT_EQ(photos->snapshots, SnapshotBackend::Btrfs);
    EXPECT_FALSE(photos->snapshotBrowsing);
    // The size is asserted before the entries are indexed, since reading past the end of a vector
    // is undefined behaviour.
    ASSERT_EQ(photos->acl.size(), 3u);
    EXPECT_EQ(photos->acl[0].user, "alice");
    EXPECT_EQ(photos->acl[0].access, Access::ReadWrite);
    EXPECT_EQ(photos->acl[1].group, "staff");
    // An entry names either a user or a group, and the one it does not name stays an empty string.
    // Code that reads an entry can tell the two kinds apart by this.
    EXPECT_EQ(photos->acl[1].user, "");
    EXPECT_EQ(photos->acl[1].access, Access::ReadOnly);
    EXPECT_EQ(photos->acl[2].access, Access::None);

    const ShareEntry* flat = config.FindShare("flat");
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->snapshots, SnapshotBackend::Directory);
    EXPECT_TRUE(flat->snapshotBrowsing);
    EXPECT_EQ(config.FindShare("Photos"), nullptr);  // names are exact
}

TEST_F(ConfigTest, ExplicitSettingsOverrideDefaults) {
    // Neither directory exists in the scratch directory, where SetUp made only "photos", and the
    // file still loads. Unlike a share's path, these two need only be well-formed absolute paths
    // at this point.
    Write(R"({"state_dir": "@DIR@/state", "modules_dir": "@DIR@/modules",
              "listen": "0.0.0.0:8080"})");
    Config config;
    std::string error;
    ASSERT_TRUE(LoadConfig(file_, config, error)) << error;
    EXPECT_EQ(config.stateDir, scratch_ / "state");
    EXPECT_EQ(config.modulesDir, scratch_ / "modules");
    EXPECT_EQ(config.listen, "0.0.0.0:8080");
    // A file with no users and no shares is valid; both lists are optional and end up empty.
    EXPECT_TRUE(config.users.empty());
    EXPECT_TRUE(config.shares.empty());
}

TEST_F(ConfigTest, DaemonSettingsHaveDefaultsAndTakeValues) {
    // An empty object is the smallest valid file, so each value checked below must come from the
    // defaults and not from the text.
    Write(R"({})");
    Config config;
    std::string error;
    ASSERT_TRUE(LoadConfig(file_, config, error)) << error;
    EXPECT_EQ(config.server.frontUser, "nobody");
    // Zero is a legal setting here and not a sign that loading failed: the accepted range for
    // workers and for requests per worker starts at 0.
    EXPECT_EQ(config.server.workers, 0u);
    EXPECT_EQ(config.server.requestsPerWorker, 0u);
    EXPECT_EQ(config.server.jobTimeoutSeconds, 30u);
    EXPECT_EQ(config.server.queueLimit, 256u);
    EXPECT_EQ(config.server.sessionIdleSeconds, 1800u);
    EXPECT_EQ(config.server.sessionLifetimeSeconds, 43200u);
    EXPECT_EQ(config.server.userFailureLimit, 100u);
    EXPECT_EQ(config.server.userLockoutSeconds, 900u);

    // Each value differs from its default, so a key that was ignored would show up. Some sit on
    // the edge of their range: a queue limit of 0 is accepted, whereas a job timeout must be at
    // least 1.
    Write(R"({"front_user": "orva-web", "workers": 3, "requests_per_worker": 1,
              "job_timeout_seconds": 5, "queue_limit": 0, "session_idle_seconds": 60,
              "session_lifetime_seconds": 600, "user_failure_limit": 20,
              "user_lockout_seconds": 60})");
    // Loads into the same object as before, so this also checks that a second load replaces what
    // the first one left there.
    ASSERT_TRUE(LoadConfig(file_, config, error)) << error;
    EXPECT_EQ(config.server.frontUser, "orva-web");
    EXPECT_EQ(config.server.workers, 3u);
    EXPECT_EQ(config.server.requestsPerWorker, 1u);
    EXPECT_EQ(config.server.jobTimeoutSeconds, 5u);
    EXPECT_EQ(config.server.queueLimit, 0u);
    EXPECT_EQ(config.server.sessionIdleSeconds, 60u);
    EXPECT_EQ(config.server.sessionLifetimeSeconds, 600u);
    EXPECT_EQ(config.server.userFailureLimit, 20u);
    EXPECT_EQ(config.server.userLockoutSeconds, 60u);
}

TEST_F(ConfigTest, ScheduleTakesDurationsAndCountsAndSurvivesTheDaemonsCopy) {
    // Gives one share a schedule and the other none, so that both forms have to get through the
    // round trip below. "yearly" is left out of "keep" on purpose.
    Write(R"({
      "shares": [{"name": "photos", "path": "@DIR@/photos",
                  "schedule": {"every": "1h", "min_age": "2d",
                               "keep": {"hourly": 24, "daily": 7, "weekly": 4, "monthly": 12}}},
                 {"name": "flat", "path": "@DIR@/photos"}]
    })");
    Config config;
    std::string error;
    ASSERT_TRUE(LoadConfig(file_, config, error)) << error;
    Config copy;
    // Turns the loaded configuration back into text and parses that text from memory; the file is
    // not read again, and its name is passed only as a string. A setting that the text writer
    // forgets would be missing from the copy alone, so a new configuration field needs a check
    // like this one.
    ASSERT_TRUE(ParseConfigText(file_, ConfigTextWithoutSecrets(config), copy, error)) << error;
    // The same checks run on the original and on the copy. If both fail, the loader is the place
    // to look; if only the second pass fails, it is the text form.
    for (const Config* loaded : {&config, &copy}) {
        const SnapshotSchedule& schedule = loaded->FindShare("photos")->schedule;
        EXPECT_TRUE(schedule.enabled);
        EXPECT_EQ(schedule.everySeconds, 3600);
        // "2d" is kept in seconds: 2 * 86400 = 172800. Likewise "1h" becomes 3600 above.
        EXPECT_EQ(schedule.minAgeSeconds, 2 * 86400);
        EXPECT_EQ(schedule.hourly, 24u);
        EXPECT_EQ(schedule.daily, 7u);
        EXPECT_EQ(schedule.weekly, 4u);
        EXPECT_EQ(schedule.monthly, 12u);
        EXPECT_EQ(schedule.yearly, 0u);  // a count left out keeps none
        // A share without a "schedule" key gets a disabled schedule and no default interval, and
        // that must still be so after the round trip.
        EXPECT_FALSE(loaded->FindShare("flat")->schedule.enabled);
    }
}

TEST_F(ConfigTest, AdministratorsAreNobodyByDefaultAndSurviveTheDaemonsCopy) {
    Write(R"({"users": [{"name": "alice", "uid": 5001, "gid": 5001}]})");
    Config config;
    std::string error;
    ASSERT_TRUE(LoadConfig(file_, config, error)) << error;
    // Having a user in the file is not enough to make that user an administrator; the list has to
    // name them.
    EXPECT_TRUE(config.administrators.empty());

    // The list refers to users and groups by name, so the file defines both alice and admins; a
    // name it does not define would make the load fail.
    Write(R"({"users": [{"name": "alice", "uid": 5001, "gid": 5001}],
              "groups": [{"name": "admins", "gid": 5100}],
              "administrators": [{"user": "alice"}, {"group": "admins"}]})");
    ASSERT_TRUE(LoadConfig(file_, config, error)) << error;
    Config copy;
    ASSERT_TRUE(ParseConfigText(file_, ConfigTextWithoutSecrets(config), copy, error)) << error;
    for (const Config* loaded : {&config, &copy}) {
        // Fatal, as the lines below index the list. They also check that the order of the file is
        // kept and that a user entry does not turn into a group entry in the copy.
        ASSERT_EQ(loaded->administrators.size(), 2u);
        EXPECT_EQ(loaded->administrators[0].user, "alice");
        EXPECT_EQ(loaded->administrators[0].group, "");
        EXPECT_EQ(loaded->administrators[1].user, "");
        EXPECT_EQ(loaded->administrators[1].group, "admins");
    }
}

// One address as written in the file, with the host and port it must split into. The port is not
// looked at when the host is null.
struct Listen {
    const char* text;
    const char* host;  // null: refused
    int port;
};

TEST(ConfigListenTest, SplitsHostAndPortAndRefusesTheRest) {
    // The good rows cover both ends of the port range, 0 and 65535, and "localhost", which becomes
    // 127.0.0.1. The refused rows go just past those limits (65536, -1) or use forms that lenient
    // parsers let through: a plus sign, a leading space, trailing letters, an address of three
    // parts. Other host names, IPv6 and "LOCALHOST" are refused too, so no name lookup is
    // expected.
    const Listen cases[] = {
        {"127.0.0.1:5080", "127.0.0.1", 5080},
        {"0.0.0.0:65535", "0.0.0.0", 65535},
        {"192.168.1.20:0", "192.168.1.20", 0},
        {"localhost:8080", "127.0.0.1", 8080},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {":5080", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"127.0.0.1:+80", nullptr, 0},
        {"127.0.0.1:80a", nullptr, 0},
        {"127.0.0.1: 80", nullptr, 0},
        {"127.0.0:80", nullptr, 0},
        {"256.0.0.1:80", nullptr, 0},
        {"example.org:80", nullptr, 0},
        {"[::1]:80", nullptr, 0},
        {"::1:80", nullptr, 0},
        {"LOCALHOST:80", nullptr, 0},
    };
    for (const Listen& listen : cases) {
        SCOPED_TRACE(listen.text);
        // Start values that no row can produce, so that a host written before the refusal can be
        // told from one left alone.
        std::string host = "untouched";
        int port = -1;
        std::string error;
        EXPECT_EQ(ParseListen(listen.text, host, port, error), listen.host != nullptr);
        if (listen.host != nullptr) {
            EXPECT_EQ(host, listen.host);
            EXPECT_EQ(port, listen.port);
        } else {
            EXPECT_EQ(host, "untouched");
            // The message must quote the whole text, not just the half that was wrong, so that it
            // can be found in the file as it was written.
            EXPECT_THAT(error, HasSubstr(std::string("\"") + listen.text + "\""));
        }
    }
}

// One faulty file and a part of the message it must produce. Rows are independent of each other,
// so a new rule in the loader needs only a new row.
struct Refusal {
    const char* what;
    const char* text;  // null: no file at all
    const char* message;
};

// Each text differs from a valid file by one mistake.
const Refusal kRefusals[] = {
    {"missing file", nullptr, "No such file or directory"},
    {"syntax error", "{\n  \"listen\": \"x\"\n  \"users\": []\n}", "Line 3, Column 3"},
    {"duplicate JSON key", R"({"listen": "a:1", "listen": "b:2"})",
     "Line 1, Column 19: Duplicate key: 'listen'"},
    {"a number out of range, told by its place",
     R"({
  "shares": [{"name": "p", "path": "@DIR@/photos"},
             {"name": "q", "path": "@DIR@/photos",
              "schedule": {"every": "1h", "keep": {"weekly": 1e400}}}]
})",
     "shares[1].schedule.keep.weekly: the number 1e400 is out of range"},
    {"a malformed number, told by its place",
     "{\r\n\"users\": [{\"name\": \"alice\", \"uid\": 1, \"gid\": 1, \"groups\": [5, -2E+]}]}",
     "users[0].groups[1]: -2E+ is not a number"},
    {"two number faults", R"({"workers": 1e999, "front_threads": 1e})",
     "workers: the number 1e999 is out of range (and 1 more)"},
    {"a number fault before a syntax error, told by line and column",
     R"({"workers": 1e400 "listen": "x"})", "Line 1, Column 13: '1e400' is not a number"},
    {"not an object", "[]", "must be a JSON object"},
    {"unknown top-level key", R"({"lisen": "a:1"})", "unknown key \"lisen\""},
    {"unknown user key", R"({"users": [{"name": "alice", "uid": 1, "gid": 1, "home": "/home/a"}]})",
     "users[0]: unknown key \"home\""},
    {"unknown share key", R"({"shares": [{"name": "p", "path": "@DIR@/photos", "comment": "x"}]})",
     "shares[0]: unknown key \"comment\""},
    {"unknown acl key",
     R"({"users": [{"name": "alice", "uid": 1, "gid": 1}],
         "shares": [{"name": "p", "path": "@DIR@/photos",
                     "acl": [{"user": "alice", "access": "ro", "mode": "x"}]}]})",
     "shares[0].acl[0]: unknown key \"mode\""},
    {"duplicate user",
     R"({"users": [{"name": "alice", "uid": 1, "gid": 1},
                   {"name": "alice", "uid": 2, "gid": 2}]})",
     "users[1].name: user \"alice\" is defined twice"},
    {"duplicate group", R"({"groups": [{"name": "staff", "gid": 1}, {"name": "staff", "gid": 2}]})",
     "groups[1].name: group \"staff\" is defined twice"},
    {"duplicate share",
     R"({"shares": [{"name": "p", "path": "@DIR@/photos"},
                    {"name": "p", "path": "@DIR@/photos"}]})",
     "shares[1].name: share \"p\" is defined twice"},
    {"relative state_dir", R"({"state_dir": "var/lib/orva"})",
     "state_dir: \"var/lib/orva\" is not a clean absolute path"},
    {"dot-dot in modules_dir", R"({"modules_dir": "/usr/lib/../lib"})",
     "modules_dir: \"/usr/lib/../lib\" is not a clean absolute path"},
    {"dot in state_dir", R"({"state_dir": "/var/./lib"})", "is not a clean absolute path"},
    {"double slash in share path", R"({"shares": [{"name": "p", "path": "@DIR@//photos"}]})",
     "shares[0].path: \"@DIR@//photos\" is not a clean absolute path"},
    {"trailing slash in share path", R"({"shares": [{"name": "p", "path": "@DIR@/photos/"}]})",
     "shares[0].path: \"@DIR@/photos/\" is not a clean absolute path"},
    {"relative share path", R"({"shares": [{"name": "p", "path": "photos"}]})",
     "shares[0].path: \"photos\" is not a clean absolute path"},
    {"share path missing", R"({"shares": [{"name": "p", "path": "@DIR@/gone"}]})",
     "shares[0].path: \"@DIR@/gone\" is not an existing directory"},
    {"share path is a file", R"({"shares": [{"name": "p", "path": "@DIR@/orva.json"}]})",
     "is not an existing directory"},
    {"share without path", R"({"shares": [{"name": "p"}]})", "shares[0]: missing \"path\""},
    {"acl names unknown user",
     R"({"shares": [{"name": "p", "path": "@DIR@/photos",
                     "acl": [{"user": "carol", "access": "ro"}]}]})",
     "shares[0].acl[0].user: no user \"carol\""},
    {"acl names unknown group",
     R"({"shares": [{"name": "p", "path": "@DIR@/photos",
                     "acl": [{"group": "admins", "access": "ro"}]}]})",
     "shares[0].acl[0].group: no group \"admins\""},
    {"acl entry with user and group",
     R"({"users": [{"name": "alice", "uid": 1, "gid": 1}],
         "groups": [{"name": "staff", "gid": 5}],
         "shares": [{"name": "p", "path": "@DIR@/photos",
                     "acl": [{"user": "alice", "group": "staff", "access": "ro"}]}]})",
     "shares[0].acl[0]: needs exactly one of \"user\" and \"group\""},
    {"accounts neither config nor system", R"({"accounts": "ldap"})",
     "accounts: \"ldap\" is not \"config\" or \"system\""},
    {"users beside system accounts",
     R"({"accounts": "system", "users": [{"name": "alice", "uid": 1001, "gid": 1001}]})",
     "users: with \"accounts\": \"system\" the users come from the system's name service"},
    {"a PAM service with the file's own users", R"({"pam_service": "orva"})",
     "pam_service: applies only with \"accounts\": \"system\""},
    {"allowed_groups with the file's own users", R"({"allowed_groups": ["staff"]})",
     "allowed_groups: applies only with \"accounts\": \"system\""},
    {"a PAM service that is a path", R"({"accounts": "system", "pam_service": "../shadow"})",
     "pam_service: \"../shadow\" is not a plain name"},
    {"a system user that is no name", R"({"accounts": "system", "system_users": ["a/b"]})",
     "system_users[0]: expected a plain name"},
    {"administrators not a list", R"({"administrators": {"user": "alice"}})",
     "administrators: expected an array"},
    {"administrator with neither", R"({"administrators": [{}]})",
     "administrators[0]: needs exactly one of \"user\" and \"group\""},
    {"administrator with both",
     R"({"users": [{"name": "alice", "uid": 1, "gid": 1}], "groups": [{"name": "g", "gid": 2}],
         "administrators": [{"user": "alice", "group": "g"}]})",
     "administrators[0]: needs exactly one of \"user\" and \"group\""},
    {"administrator unknown", R"({"administrators": [{"user": "mallory"}]})",
     "administrators[0].user: no user \"mallory\""},
    {"administrator group unknown", R"({"administrators": [{"group": "wheel"}]})",
     "administrators[0].group: no group \"wheel\""},
    {"administrator with an access", R"({"administrators": [{"group": "wheel", "access": "rw"}]})",
     "administrators[0]: unknown key \"access\""},
    {"acl entry with neither",
     R"({"shares": [{"name": "p", "path": "@DIR@/photos", "acl": [{"access": "ro"}]}]})",
     "shares[0].acl[0]: needs exactly one of \"user\" and \"group\""},
    {"bad access",
     R"({"users": [{"name": "alice", "uid": 1, "gid": 1}],
         "shares": [{"name": "p", "path": "@DIR@/photos",
                     "acl": [{"user": "alice", "access": "write"}]}]})",
     "shares[0].acl[0].access: \"write\" is not one of \"rw\", \"ro\", \"none\""},
    {"bad snapshots", R"({"shares": [{"name": "p", "path": "@DIR@/photos", "snapshots": "zfs"}]})",
     "shares[0].snapshots: \"zfs\" is not \"btrfs\" or \"directory\""},
    {"browsing not a bool",
     R"({"shares": [{"name": "p", "path": "@DIR@/photos", "snapshot_browsing": "yes"}]})",
     "shares[0].snapshot_browsing: expected true or false"},
    {"io_uring not a bool", R"({"io_uring": "off"})", "io_uring: expected true or false"},
    {"negative uid", R"({"users": [{"name": "alice", "uid": -1, "gid": 1}]})",
     "users[0].uid: expected a non-negative integer id"},
    {"fractional uid", R"({"users": [{"name": "alice", "uid": 1.5, "gid": 1}]})",
     "users[0].uid: expected a non-negative integer id"},
    {"uid as a string", R"({"users": [{"name": "alice", "uid": "5001", "gid": 1}]})",
     "users[0].uid: expected a non-negative integer id"},
    // (uid_t)-1 is not an id: setresuid() reads it as "leave unchanged".
    {"uid that means no uid", R"({"users": [{"name": "alice", "uid": 4294967295, "gid": 1}]})",
     "users[0].uid: expected a non-negative integer id"},
    {"uid too large", R"({"users": [{"name": "alice", "uid": 4294967296, "gid": 1}]})",
     "users[0].uid: expected a non-negative integer id"},
    {"negative supplementary group",
     R"({"users": [{"name": "alice", "uid": 1, "gid": 1, "groups": [5, -5]}]})",
     "users[0].groups[1]: expected a non-negative integer id"},
    {"user without uid", R"({"users": [{"name": "alice", "gid": 1}]})",
     "users[0]: missing \"uid\""},
    {"name with a slash", R"({"groups": [{"name": "a/b", "gid": 1}]})",
     "groups[0].name: \"a/b\" is not a plain name"},
    {"users not an array", R"({"users": {"name": "alice"}})", "users: expected an array"},
    {"listen without port", R"({"listen": "127.0.0.1"})", "listen: \"127.0.0.1\" is not HOST:PORT"},
    {"listen with a host name", R"({"listen": "example.org:80"})",
     "listen: \"example.org:80\": \"example.org\" is not an IPv4 address"},
    {"listen port too large", R"({"listen": "127.0.0.1:70000"})",
     "listen: \"127.0.0.1:70000\": the port must be a number from 0 to 65535"},
    {"listen not a string", R"({"listen": 5080})", "listen: expected a string"},
    {"front_user empty", R"({"front_user": ""})", "front_user: \"\" is not a plain name"},
    {"front_user not a string", R"({"front_user": 65534})", "front_user: expected a string"},
    {"workers negative", R"({"workers": -1})", "workers: expected an integer from 0 to 1024"},
    {"workers too many", R"({"workers": 1025})", "workers: expected an integer from 0 to 1024"},
    {"workers as a string", R"({"workers": "4"})", "workers: expected an integer from 0 to 1024"},
    {"requests_per_worker fractional", R"({"requests_per_worker": 2.5})",
     "requests_per_worker: expected an integer from 0 to 4294967295"},
    {"job time limit of zero", R"({"job_timeout_seconds": 0})",
     "job_timeout_seconds: expected an integer from 1 to 86400"},
    {"queue_limit too large", R"({"queue_limit": 100001})",
     "queue_limit: expected an integer from 0 to 100000"},
    {"user failure limit of zero", R"({"user_failure_limit": 0})",
     "user_failure_limit: expected an integer from 1 to 4294967295"},
    {"user lockout as text", R"({"user_lockout_seconds": "15m"})",
     "user_lockout_seconds: expected an integer from 1 to 31536000"},
    {"session idle limit of zero", R"({"session_idle_seconds": 0})",
     "session_idle_seconds: expected an integer from 1 to 31536000"},
    {"session lifetime as a bool", R"({"session_lifetime_seconds": true})",
     "session_lifetime_seconds: expected an integer from 1 to 31536000"},
    {"misspelt daemon key", R"({"worker": 2})", "unknown key \"worker\""},
    {"schedule without every",
     R"({"shares": [{"name": "p", "path": "@DIR@/photos", "schedule": {"min_age": "1d"}}]})",
     "shares[0].schedule: missing \"every\""},
    {"duration without a unit",
     R"({"shares": [{"name": "p", "path": "@DIR@/photos", "schedule": {"every": "60"}}]})",
     "shares[0].schedule.every: \"60\" is not a duration"},
    {"duration with an unknown unit",
     R"({"shares": [{"name": "p", "path": "@DIR@/photos",
                     "schedule": {"every": "1h", "min_age": "2y"}}]})",
     "shares[0].schedule.min_age: \"2y\" is not a duration"},
    {"every shorter than a minute",
     R"({"shares": [{"name": "p", "path": "@DIR@/photos", "schedule": {"every": "30s"}}]})",
     "shares[0].schedule.every: \"30s\" is shorter than 1 minute"},
    {"misspelt period",
     R"({"shares": [{"name": "p", "path": "@DIR@/photos",
                     "schedule": {"every": "1h", "keep": {"hours": 24}}}]})",
     "shares[0].schedule.keep: unknown key \"hours\""},
    {"negative count",
     R"({"shares": [{"name": "p", "path": "@DIR@/photos",
                     "schedule": {"every": "1h", "keep": {"daily": -1}}}]})",
     "shares[0].schedule.keep.daily: expected an integer from 0 to 1000000"},
};

TEST_F(ConfigTest, RefusesEachMistakeWithOneLineNamingFileAndMistake) {
    for (const Refusal& refusal : kRefusals) {
        SCOPED_TRACE(refusal.what);
        // Removes what the previous row left, so that the row without a text finds no file
        // wherever it stands in the table. The result is ignored because there is nothing to
        // remove on the first pass.
        unlink(file_.c_str());
        if (refusal.text != nullptr) Write(refusal.text);
        Config config;
        // Neither a row's text nor the default is "untouched", so the check at the end catches a
        // loader that resets the object to its defaults as well as one that fills it before it
        // finds the mistake.
        config.listen = "untouched";
        // Declared anew for each row, so that a message from the row before cannot satisfy the
        // checks.
        std::string error;
        EXPECT_FALSE(LoadConfig(file_, config, error));
        EXPECT_THAT(error, HasSubstr(file_));
        // The expected message gets the same expansion as the text, because path errors quote the
        // path in full.
        EXPECT_THAT(error, HasSubstr(Expand(refusal.message, scratch_.path())));
        // JSON parsers tend to report errors over several lines, so the loader has to bring them
        // down to one, and several number faults to the first plus a count.
        EXPECT_THAT(error, Not(HasSubstr("\n")));
        // A top-level field is named as itself, not as ".field".
        EXPECT_THAT(error, Not(HasSubstr(": .")));
        EXPECT_EQ(config.listen, "untouched");  // nothing half-loaded
    }
}

// Starts from a complete valid file with two users and unrelated settings, so that a test can see
// whether storing one hash disturbs anything else.
class PasswordHashTest : public ConfigTest {
protected:
    void SetUp() override {
        // Has to run first: it sets file_ and makes the "photos" directory, and Write and the
        // share below depend on them.
        ConfigTest::SetUp();
        // "old-a" and "old-b" do not look like real hashes, which is fine, as the loader takes the
        // string as it is.
        Write(R"({
          "listen": "127.0.0.1:6000",
          "users": [{"name": "alice", "uid": 5001, "gid": 5001, "password_hash": "old-a"},
                    {"name": "bob", "uid": 5002, "gid": 5002, "password_hash": "old-b"}],
          "shares": [{"name": "photos", "path": "@DIR@/photos",
                      "acl": [{"user": "alice", "access": "rw"}]}]
        })");
        // Differs from the 0600 that Write sets and still passes the loader's checks. If a rewrite
        // set a fixed private mode instead of carrying the old one over, the mode check would
        // notice.
        ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
    }

    // Reads the file as plain JSON without going through the loader, so that two states can be
    // compared by content. Spacing and the order of keys do not count in that comparison, so a
    // rewrite may lay the file out differently.
    Json::Value Document() {
        Json::Value root;
        std::string errors;
        Json::CharReaderBuilder builder;
        const std::string text = testing::ReadFile(file_);
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // An EXPECT, since gtest's ASSERT macros can be used only in functions that return void.
        // If parsing fails, the test is marked as failed and goes on with whatever root holds.
        EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            << errors;
        return root;
    }
};

TEST_F(PasswordHashTest, ChangesOnlyThatUsersHashAndKeepsTheMode) {
    Json::Value expected = Document();
    // Index 0 is alice in the fixture's file. The expected document is the old one with this
    // single value replaced, so a change to any other key makes the comparison below fail. The
    // slash in the new hash checks that a character which some JSON writers escape comes back
    // unchanged.
    expected["users"][0]["password_hash"] = "$y$j9T$new/salt$hash";
    std::string error;
    ASSERT_TRUE(StorePasswordHash(file_, "alice", "$y$j9T$new/salt$hash", error)) << error;

    EXPECT_EQ(Document(), expected);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns in the same field and keeps the
    // permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary or backup file may stay beside the configuration, since it could hold the
    // password hashes too.
    EXPECT_EQ(testing::Entries(scratch_.path()), (std::vector<std::string>{"orva.json", "photos"}));
    Config config;
    // The rewritten file must also pass the loader's own checks of owner, mode and content; a file
    // that is correct JSON but is refused at the next start would be no use.
    ASSERT_TRUE(LoadConfig(file_, config, error)) << error;
    EXPECT_EQ(config.FindUser("alice")->passwordHash, "$y$j9T$new/salt$hash");
    EXPECT_EQ(config.FindUser("bob")->passwordHash, "old-b");
}

TEST_F(PasswordHashTest, RefusesUnknownUserAndLeavesFileAlone) {
    // Compares the bytes and not the parsed document: on a refusal the file must not even be
    // written again with the same content.
    const std::string before = testing::ReadFile(file_);
    std::string error;
    EXPECT_FALSE(StorePasswordHash(file_, "carol", "x", error));
    EXPECT_THAT(error, HasSubstr(file_));
    // The user's name has to be in the message next to the file's, so that a mistyped name can be
    // seen at once.
    EXPECT_THAT(error, HasSubstr("no user \"carol\""));
    EXPECT_EQ(testing::ReadFile(file_), before);
}

TEST_F(PasswordHashTest, RefusesFileThatIsNoLongerValid) {
    // Replaces the fixture's file. alice does exist in this one, so the refusal can come only from
    // the unknown key: the file as a whole has to be valid before a hash is stored in it.
    Write(R"({"users": [{"name": "alice", "uid": 1, "gid": 1}], "colour": "red"})");
    const std::string before = testing::ReadFile(file_);
    std::string error;
    EXPECT_FALSE(StorePasswordHash(file_, "alice", "x", error));
    EXPECT_THAT(error, HasSubstr("unknown key \"colour\""));
    // A file that is refused stays exactly as it was, with the unknown key still in it, for the
    // administrator to correct.
    EXPECT_EQ(testing::ReadFile(file_), before);
}

}  // namespace
}  // namespace orva
