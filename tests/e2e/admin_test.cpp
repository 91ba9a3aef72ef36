// ORVA.Admin through `orva call`, which serves a request as the daemon's
// workers do: on a real btrfs volume, with a btrfs share ("photos", with a
// schedule) and a `directory` share ("plain"). Alice is an administrator
// by name, bob through the group "admins"; carol may write both shares
// but is no administrator, and everything she asks is refused with
// nothing changed. Each action is checked on the volume and in the
// attribute store afterwards, and the space figures against
// `btrfs qgroup show`.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "btrfs_volume.h"
#include "run_orva.h"
#include "scratch.h"

namespace orva::testing {
namespace {

constexpr int kNotAdministrator = 2101;
constexpr int kBadParameter = 2102;
constexpr int kNoShare = 2103;
constexpr int kNoSnapshot = 2104;
constexpr int kNotConfirmed = 2105;
constexpr int kExists = 2106;

class AdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        ORVA_MAKE_BTRFS_OR_SKIP(volume_);
        photos_ = volume_->root() + "/photos";
        plain_ = volume_->root() + "/plain";
        std::string error;
        ASSERT_TRUE(BtrfsVolume::CreateSubvolume(photos_, error)) << error;
        ASSERT_EQ(chmod(photos_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(plain_.c_str(), 0755), 0);
        for (const std::string& share : {photos_, plain_}) {
            ASSERT_EQ(mkdir((share + "/docs").c_str(), 0755), 0);
            ASSERT_TRUE(WriteFile(share + "/docs/a.txt", "first\n"));
            ASSERT_TRUE(WriteFile(share + "/b.txt", "bee\n"));
        }
        config_ = temp_ / "orva.json";
        ASSERT_NO_FATAL_FAILURE(WriteConfig(true));
        // Two snapshots taken at the server, as an administrator does today.
        for (const char* name : {"s1", "s2"}) {
            const CommandResult made = RunOrva({"snapshot", "create", "photos", "--config",
                                                config_, "--name", name, "--desc",
                                                std::string("desc ") + name});
            ASSERT_EQ(made.status, 0) << made.err;
        }
    }

    void WriteConfig(bool administrators) {
        Json::Value config;
        config["state_dir"] = temp_ / "state";
        config["modules_dir"] = MODULE_DIR;
        const struct {
            const char* name;
            int id;
        } users[] = {{"alice", 5001}, {"bob", 5002}, {"carol", 5003}};
        for (const auto& user : users) {
            Json::Value entry;
            entry["name"] = user.name;
            entry["uid"] = user.id;
            entry["gid"] = user.id;
            if (std::string(user.name) == "bob") entry["groups"].append(5100);
            config["users"].append(entry);
        }
        config["groups"][0]["name"] = "admins";
        config["groups"][0]["gid"] = 5100;
        for (const auto& [name, path, backend] :
             {std::tuple{"photos", photos_, "btrfs"}, std::tuple{"plain", plain_, "directory"}}) {
            Json::Value share;
            share["name"] = name;
            share["path"] = path;
            share["snapshots"] = backend;
            share["snapshot_browsing"] = true;
            for (const char* user : {"alice", "bob", "carol"}) {
                Json::Value rule;
                rule["user"] = user;
                rule["access"] = "rw";
                share["acl"].append(rule);
            }
            if (std::string(name) == "photos") {
                share["schedule"]["every"] = "1h";
                share["schedule"]["keep"]["hourly"] = 2;
            }
            config["shares"].append(share);
        }
        if (administrators) {
            config["administrators"][0]["user"] = "alice";
            config["administrators"][1]["group"] = "admins";
        }
        ASSERT_TRUE(WriteFile(config_, Compact(config)));
        ASSERT_EQ(chmod(config_.c_str(), 0600), 0);
    }

    // One ORVA.Admin request as `user`; its stderr (the change's line) in
    // `err` when asked for.
    Json::Value Call(const std::string& user, const std::string& method, const Json::Value& params,
                     std::string* err = nullptr) {
        const CommandResult result = RunOrva(
            {"call", "--config", config_, "--user", user, "ORVA.Admin", "1", method,
             Compact(params)});
        EXPECT_EQ(result.status, 0) << result.err;
        if (err != nullptr) *err = result.err;
        return ParseJson(result.out);
    }

    static Json::Value Params(const std::string& share, const std::string& name = "") {
        Json::Value params(Json::objectValue);
        params["share"] = share;
        if (!name.empty()) params["name"] = name;
        return params;
    }

    // The stored attributes and the entries of #snapshot, as bytes: what
    // "nothing changed" is checked against.
    std::string State() const {
        std::string state = ReadFile(temp_ / "state/snapshots/photos.json") + "|" +
                            ReadFile(temp_ / "state/snapshots/plain.json") + "|";
        for (const std::string& share : {photos_, plain_}) {
            std::vector<std::string> names;
            if (std::filesystem::exists(share + "/#snapshot")) {
                for (const auto& entry : std::filesystem::directory_iterator(share + "/#snapshot")) {
                    names.push_back(entry.path().filename());
                }
            }
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) state += name + ",";
            state += "|";
        }
        return state;
    }

    bool IsBtrfsSnapshot(const std::string& name) const {
        struct stat st {};
        return lstat((photos_ + "/#snapshot/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
               st.st_ino == 256;
    }

    Json::Value Stored(const std::string& share, const std::string& name) const {
        return ParseJson(ReadFile(temp_ / ("state/snapshots/" + share + ".json")))["snapshots"]
                        [name];
    }

    ScratchDir temp_;
    std::unique_ptr<BtrfsVolume> volume_;
    std::string photos_;
    std::string plain_;
    std::string config_;
};

// Every method, with parameters that would do something for an
// administrator: carol gets 2101 and a message that tells nothing more,
// a share that does not exist included, and nothing changes.
TEST_F(AdminTest, NonAdministratorIsRefusedEverythingAndNothingChanges) {
    Json::Value create = Params("plain");
    create["desc"] = "mine";
    create["progress"] = 1;
    Json::Value set = Params("photos", "s1");
    set["desc"] = "hers";
    set["hide"] = true;
    set["keep"] = true;
    Json::Value remove = Params("photos", "s1");
    remove["confirm"] = "s1";
    const struct {
        const char* method;
        Json::Value params;
    } cases[] = {
        {"shares", Json::Value(Json::objectValue)},
        {"list", Params("photos")},
        {"list", Params("no-such-share")},
        {"create", Params("photos")},
        {"create", create},
        {"set", set},
        {"delete", remove},
        {"delete", Params("no-such-share", "s1")},
        {"schedule", Params("photos")},
        {"space", Params("photos")},
    };
    const std::string before = State();
    for (const auto& [method, params] : cases) {
        SCOPED_TRACE(std::string(method) + " " + Compact(params));
        std::string err;
        const Json::Value answer = Call("carol", method, params, &err);
        EXPECT_EQ(answer["code"].asInt(), kNotAdministrator);
        EXPECT_EQ(answer["data"].getMemberNames(), std::vector<std::string>{"message"});
        EXPECT_EQ(err.find("admin "), std::string::npos) << err;
    }
    EXPECT_EQ(State(), before);
}

// Without "administrators" nobody is one, the users it would name included.
TEST_F(AdminTest, NobodyIsAnAdministratorByDefault) {
    ASSERT_NO_FATAL_FAILURE(WriteConfig(false));
    const std::string before = State();
    for (const char* user : {"alice", "bob"}) {
        EXPECT_EQ(Call(user, "list", Params("photos"))["code"].asInt(), kNotAdministrator);
        Json::Value remove = Params("photos", "s1");
        remove["confirm"] = "s1";
        EXPECT_EQ(Call(user, "delete", remove)["code"].asInt(), kNotAdministrator);
    }
    EXPECT_EQ(State(), before);
}

TEST_F(AdminTest, SharesAndListAsTheCommandsHaveThem) {
    // Bob is one through his group.
    const Json::Value shares = Call("bob", "shares", Json::Value(Json::objectValue));
    ASSERT_EQ(shares["code"].asInt(), 0) << Compact(shares);
    ASSERT_EQ(shares["data"]["shares"].size(), 2u);
    EXPECT_EQ(shares["data"]["shares"][0]["name"], "photos");
    EXPECT_EQ(shares["data"]["shares"][0]["snapshots"], "btrfs");
    EXPECT_EQ(shares["data"]["shares"][0]["schedule"]["every_seconds"], 3600);
    EXPECT_EQ(shares["data"]["shares"][1]["snapshots"], "directory");
    EXPECT_TRUE(shares["data"]["shares"][1]["schedule"].isNull());

    const Json::Value list = Call("alice", "list", Params("photos"));
    ASSERT_EQ(list["code"].asInt(), 0) << Compact(list);
    const Json::Value& snapshots = list["data"]["snapshots"];
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0]["name"], "s1");
    EXPECT_EQ(snapshots[0]["desc"], "desc s1");
    EXPECT_EQ(snapshots[0]["hide"], false);
    EXPECT_EQ(snapshots[0]["keep"], false);
    EXPECT_EQ(snapshots[0]["scheduled"], false);
    EXPECT_TRUE(snapshots[0]["by"].isNull());  // taken at the server
    EXPECT_TRUE(snapshots[0]["created"].isString());
    EXPECT_TRUE(snapshots[0]["removed_at"].isNull());  // by hand: the schedule leaves it

    EXPECT_EQ(Call("alice", "list", Params("nope"))["code"].asInt(), kNoShare);
    EXPECT_EQ(Call("alice", "list", Json::Value(Json::objectValue))["code"].asInt(),
              kBadParameter);
}

TEST_F(AdminTest, CreateSetAndDeleteChangeTheVolumeAndTheStore) {
    Json::Value create = Params("photos", "before-move");
    create["desc"] = "before the move";
    std::string err;
    const Json::Value made = Call("alice", "create", create, &err);
    ASSERT_EQ(made["code"].asInt(), 0) << Compact(made);
    EXPECT_EQ(made["data"]["name"], "before-move");
    EXPECT_TRUE(IsBtrfsSnapshot("before-move"));
    EXPECT_EQ(Stored("photos", "before-move")["by"], "alice");
    EXPECT_EQ(Stored("photos", "before-move")["desc"], "before the move");
    // The command's JSON tells who took each, as the API's list does.
    const CommandResult listed =
        RunOrva({"snapshot", "list", "photos", "--json", "--config", config_});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, Json::Value> by;
    for (const Json::Value& item : ParseJson(listed.out)) by[item["name"].asString()] = item["by"];
    EXPECT_EQ(by["before-move"], "alice") << listed.out;
    EXPECT_TRUE(by.at("s1").isNull()) << listed.out;  // taken at the server
    EXPECT_NE(err.find("orva: admin "), std::string::npos) << err;
    EXPECT_NE(err.find(R"(user="alice" action=create share="photos" snapshot="before-move" )"
                       R"(desc="before the move" code=0)"),
              std::string::npos)
        << err;
    EXPECT_EQ(Call("alice", "create", create)["code"].asInt(), kExists);
    // Named from the time when no name is given.
    const Json::Value timed = Call("alice", "create", Params("photos"));
    ASSERT_EQ(timed["code"].asInt(), 0) << Compact(timed);
    EXPECT_TRUE(IsBtrfsSnapshot(timed["data"]["name"].asString()));

    const struct {
        const char* change;
        const char* member;
        Json::Value stored;
    } changes[] = {
        {R"({"desc": "new words"})", "desc", "new words"},
        {R"({"hide": true})", "hide", true},
        {R"({"hide": false})", "hide", false},
        {R"({"keep": true})", "keep", true},
        {R"({"keep": false})", "keep", Json::Value()},  // written only when true
    };
    for (const auto& [change, member, stored] : changes) {
        SCOPED_TRACE(change);
        Json::Value params = ParseJson(change);
        params["share"] = "photos";
        params["name"] = "s1";
        const Json::Value answer = Call("alice", "set", params, &err);
        ASSERT_EQ(answer["code"].asInt(), 0) << Compact(answer);
        EXPECT_EQ(Stored("photos", "s1")[member], stored);
        EXPECT_NE(err.find(R"(action=set share="photos" snapshot="s1")"), std::string::npos);
    }
    EXPECT_EQ(Call("alice", "set", Params("photos", "s1"))["code"].asInt(), kBadParameter);
    Json::Value wrongType = Params("photos", "s1");
    wrongType["hide"] = "yes";
    EXPECT_EQ(Call("alice", "set", wrongType)["code"].asInt(), kBadParameter);
    Json::Value missing = Params("photos", "s9");
    missing["desc"] = "x";
    EXPECT_EQ(Call("alice", "set", missing)["code"].asInt(), kNoSnapshot);

    // Delete only with a confirm that names the snapshot.
    const std::string before = State();
    for (const Json::Value& confirm : {Json::Value(), Json::Value("s2"), Json::Value("S1"),
                                       Json::Value("s1 "), Json::Value(true)}) {
        SCOPED_TRACE(Compact(confirm));
        Json::Value remove = Params("photos", "s1");
        if (!confirm.isNull()) remove["confirm"] = confirm;
        const int code = Call("alice", "delete", remove)["code"].asInt();
        EXPECT_TRUE(code == kNotConfirmed || (confirm.isBool() && code == kBadParameter)) << code;
    }
    EXPECT_EQ(State(), before);
    EXPECT_TRUE(IsBtrfsSnapshot("s1"));
    Json::Value remove = Params("photos", "s1");
    remove["confirm"] = "s1";
    const Json::Value removed = Call("bob", "delete", remove, &err);
    ASSERT_EQ(removed["code"].asInt(), 0) << Compact(removed);
    EXPECT_FALSE(std::filesystem::exists(photos_ + "/#snapshot/s1"));
    EXPECT_TRUE(Stored("photos", "s1").isNull());
    EXPECT_NE(err.find(R"(user="bob" action=delete share="photos" snapshot="s1" code=0)"),
              std::string::npos)
        << err;
    EXPECT_EQ(Call("alice", "delete", remove)["code"].asInt(), kNoSnapshot);
}

// A `directory` share is copied whole; with progress the answer is the
// stream's last line, and the copy holds the share without "#snapshot".
TEST_F(AdminTest, CreateCopiesADirectoryShare) {
    for (const bool progress : {false, true}) {
        SCOPED_TRACE(progress);
        Json::Value create = Params("plain", progress ? "with-progress" : "without");
        create["desc"] = "copied";
        if (progress) create["progress"] = 1;
        const Json::Value made = Call("alice", "create", create);
        ASSERT_EQ(made["code"].asInt(), 0) << Compact(made);
        const std::string copy = plain_ + "/#snapshot/" + made["data"]["name"].asString();
        EXPECT_EQ(ReadFile(copy + "/docs/a.txt"), "first\n");
        EXPECT_EQ(ReadFile(copy + "/b.txt"), "bee\n");
        EXPECT_FALSE(std::filesystem::exists(copy + "/#snapshot"));
        EXPECT_EQ(Stored("plain", made["data"]["name"].asString())["by"], "alice");
    }
}

// A `directory` share whose root its users may write (root's and sticky,
// a team's folder): carol makes "#snapshot" before the first snapshot, to
// forge the versions the others will restore from. The page's create and
// the command's refuse to copy into it, saying how to mend it, and
// `orva config check` warns of it; mended as told, the copy is taken.
TEST_F(AdminTest, NoCopyGoesIntoASnapshotFolderAUserMade) {
    const std::string dir = plain_ + "/#snapshot";
    ASSERT_EQ(chmod(plain_.c_str(), 01777), 0);
    const pid_t carol = fork();
    if (carol == 0) {
        const gid_t groups[] = {5003};
        _exit(setgroups(1, groups) == 0 && setresgid(5003, 5003, 5003) == 0 &&
                      setresuid(5003, 5003, 5003) == 0 && mkdir(dir.c_str(), 0755) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(carol, &status, 0), carol);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string mend = "chown root: " + dir + " && chmod 755 " + dir;

    const Json::Value made = Call("alice", "create", Params("plain", "forged"));
    EXPECT_EQ(made["code"].asInt(), 2199) << Compact(made);
    EXPECT_NE(made["data"]["message"].asString().find(mend), std::string::npos) << Compact(made);
    const CommandResult command = RunOrva(
        {"snapshot", "create", "plain", "--name", "forged", "--config", config_});
    EXPECT_NE(command.status, 0);
    EXPECT_NE(command.err.find(mend), std::string::npos) << command.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    const CommandResult check = RunOrva({"config", "check", "--config", config_});
    EXPECT_NE((check.out + check.err).find("shares[1].path: warning: " + dir + " is not root's"),
              std::string::npos)
        << check.out << check.err;

    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    EXPECT_EQ(Call("alice", "create", Params("plain", "mended"))["code"].asInt(), 0);
}

// The last run as the schedule recorded it, and what the next would do.
TEST_F(AdminTest, ScheduleTellsTheLastRunAndTheNext) {
    Json::Value before = Call("alice", "schedule", Params("photos"));
    ASSERT_EQ(before["code"].asInt(), 0) << Compact(before);
    EXPECT_EQ(before["data"]["enabled"], true);
    EXPECT_TRUE(before["data"]["last"].isNull());

    const CommandResult ran =
        RunOrva({"snapshot", "auto", "--now", "2026-01-10T10:00:00Z", "--config", config_});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const Json::Value after = Call("alice", "schedule", Params("photos"));
    ASSERT_EQ(after["code"].asInt(), 0) << Compact(after);
    const Json::Value& last = after["data"]["last"];
    EXPECT_EQ(last["ran"], "2026-01-10T10:00:00Z");
    EXPECT_EQ(last["ok"], true);
    EXPECT_EQ(Compact(last["took"]), R"(["2026-01-10_10.00.00"])");
    EXPECT_EQ(Compact(last["removed"]), "[]");
    EXPECT_EQ(Compact(last["failures"]), "[]");
    // The next run is a dry run at the timer's next start: a snapshot is
    // due (the last is long ago), and nothing is taken by asking.
    const Json::Value& next = after["data"]["next"];
    EXPECT_TRUE(next["at"].isString());
    ASSERT_EQ(next["would_take"].size(), 1u) << Compact(next);
    EXPECT_EQ(next["would_take"][0].asString().size(), std::string("2026-01-10_10.00.00").size());
    const Json::Value list = Call("alice", "list", Params("photos"));
    EXPECT_EQ(list["data"]["snapshots"].size(), 3u);
    // By name, the schedule's first: the schedule took it and will remove it.
    EXPECT_EQ(list["data"]["snapshots"][0]["scheduled"], true);
    EXPECT_TRUE(list["data"]["snapshots"][0]["removed_at"].isString());

    const Json::Value plain = Call("alice", "schedule", Params("plain"));
    EXPECT_EQ(Compact(plain["data"]), R"({"enabled":false,"share":"plain"})");
}

// While a run holds the schedule's lock (a `directory` share's copy can
// take hours), the call answers at once with the last run and that a run
// is under way; it would otherwise wait here for ever.
TEST_F(AdminTest, ScheduleDoesNotWaitForARunUnderWay) {
    const CommandResult ran =
        RunOrva({"snapshot", "auto", "--now", "2026-01-10T10:00:00Z", "--config", config_});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string lockPath = temp_ / "state/snapshot-schedule.lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0) << lockPath;
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const Json::Value during = Call("alice", "schedule", Params("photos"));
    close(lock);
    ASSERT_EQ(during["code"].asInt(), 0) << Compact(during);
    EXPECT_EQ(during["data"]["under_way"], true);
    EXPECT_TRUE(during["data"]["next"].isNull()) << Compact(during);
    EXPECT_EQ(during["data"]["last"]["ran"], "2026-01-10T10:00:00Z");

    const Json::Value after = Call("alice", "schedule", Params("photos"));
    EXPECT_EQ(after["data"]["under_way"], false);
    EXPECT_TRUE(after["data"]["next"]["at"].isString()) << Compact(after);
}

// `btrfs qgroup show --raw` of the volume: referenced and exclusive bytes
// by quota group id ("0/257").
std::map<std::string, std::pair<uint64_t, uint64_t>> QgroupShow(const std::string& path) {
    const CommandResult shown = RunProgram("/usr/bin/btrfs", {"qgroup", "show", "--raw", path});
    EXPECT_EQ(shown.status, 0) << shown.err;
    std::map<std::string, std::pair<uint64_t, uint64_t>> figures;
    std::istringstream lines(shown.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id;
        uint64_t referenced = 0;
        uint64_t exclusive = 0;
        if (fields >> id >> referenced >> exclusive && id.rfind("0/", 0) == 0) {
            figures[id] = {referenced, exclusive};
        }
    }
    return figures;
}

std::string RootId(const std::string& path) {
    const CommandResult shown = RunProgram("/usr/bin/btrfs", {"inspect-internal", "rootid", path});
    EXPECT_EQ(shown.status, 0) << shown.err;
    return "0/" + shown.out.substr(0, shown.out.find('\n'));
}

TEST_F(AdminTest, SpaceFromQuotaGroupsOrHowToTurnThemOn) {
    const Json::Value off = Call("alice", "space", Params("photos"));
    ASSERT_EQ(off["code"].asInt(), 0) << Compact(off);
    EXPECT_EQ(off["data"]["quotas"], false);
    EXPECT_EQ(off["data"]["enable"], "btrfs quota enable " + photos_);
    EXPECT_NE(off["data"]["message"].asString().find("quotas are off"), std::string::npos);
    const Json::Value directory = Call("alice", "space", Params("plain"));
    EXPECT_EQ(directory["data"]["quotas"], false);

    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"quota", "enable", photos_},
          std::vector<std::string>{"quota", "rescan", "-w", photos_}}) {
        const CommandResult done = RunProgram("/usr/bin/btrfs", step);
        ASSERT_EQ(done.status, 0) << done.err;
    }
    // Data only s2 holds: written after s1, removed after s2.
    ASSERT_TRUE(WriteFile(photos_ + "/big.bin", std::string(3 << 20, 'x')));
    Json::Value create = Params("photos", "s3");
    ASSERT_EQ(Call("alice", "create", create)["code"].asInt(), 0);
    ASSERT_EQ(unlink((photos_ + "/big.bin").c_str()), 0);
    ASSERT_EQ(RunProgram("/usr/bin/btrfs", {"filesystem", "sync", photos_}).status, 0);

    const Json::Value on = Call("alice", "space", Params("photos"));
    ASSERT_EQ(on["code"].asInt(), 0) << Compact(on);
    EXPECT_EQ(on["data"]["quotas"], true);
    const auto figures = QgroupShow(photos_);
    const auto expect = [&](const Json::Value& space, const std::string& path) {
        const auto found = figures.find(RootId(path));
        ASSERT_NE(found, figures.end()) << path;
        EXPECT_EQ(space["referenced"].asUInt64(), found->second.first) << path;
        EXPECT_EQ(space["exclusive"].asUInt64(), found->second.second) << path;
    };
    expect(on["data"]["live"], photos_);
    const Json::Value& snapshots = on["data"]["snapshots"];
    ASSERT_EQ(snapshots.size(), 3u);
    for (const Json::Value& snapshot : snapshots) {
        SCOPED_TRACE(snapshot["name"].asString());
        expect(snapshot["space"], photos_ + "/#snapshot/" + snapshot["name"].asString());
    }
    // The file is s3's alone.
    EXPECT_GE(snapshots[2]["space"]["exclusive"].asUInt64(), 3u << 20);
    EXPECT_LT(snapshots[0]["space"]["exclusive"].asUInt64(), 1u << 20);
}

}  // namespace
}  // namespace orva::testing
