// ORVA.Files "versions" as real users on a real btrfs share: copies
// grouped as lstat(2) tells them apart, oldest first; a deleted item's
// versions; hidden snapshots and copies the user may not reach left out;
// and the same snapshots as the snapshot module's own "history".
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "files_fixture.h"

namespace orva::testing {
namespace {

class FilesVersionsTest : public FilesTest {
protected:
    void Snapshot(const std::string& name) {
        const CommandResult created = RunOrva({"snapshot", "create", "photos", "--config", config_,
                                               "--name", name, "--desc", "desc " + name});
        ASSERT_EQ(created.status, 0) << created.err;
    }

    void SetMtime(const std::string& relative, time_t seconds, long nanoseconds) {
        const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, (share_ + relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // The snapshot names of each version, in the answer's order.
    static std::vector<std::vector<std::string>> Groups(const Json::Value& data) {
        std::vector<std::vector<std::string>> groups;
        for (const Json::Value& version : data["versions"]) {
            groups.emplace_back();
            for (const Json::Value& snapshot : version["snapshots"]) {
                groups.back().push_back(snapshot["name"].asString());
            }
        }
        return groups;
    }

    // What lstat(2) has for `relative` in the snapshot's copy, or live.
    void ExpectAsLstat(const Json::Value& item, const std::string& snapshot,
                       const std::string& relative) {
        const std::string path =
            share_ + (snapshot.empty() ? "" : "/#snapshot/" + snapshot) + relative;
        struct stat looked {};
        ASSERT_EQ(lstat(path.c_str(), &looked), 0) << path;
        EXPECT_EQ(item["type"], S_ISDIR(looked.st_mode) ? "folder" : "file") << path;
        EXPECT_EQ(item["size"].asInt64(), looked.st_size) << path;
        EXPECT_EQ(item["mtime"].asInt64(), looked.st_mtim.tv_sec) << path;
        EXPECT_EQ(item["mtime_ns"].asInt64(), looked.st_mtim.tv_nsec) << path;
    }
};

TEST_F(FilesVersionsTest, ConsecutiveSameCopiesAreOneVersionOldestFirst) {
    // s5 holds what s4 holds; s6 differs from both only by a nanosecond.
    ASSERT_NO_FATAL_FAILURE(Snapshot("s5"));
    ASSERT_NO_FATAL_FAILURE(SetMtime("/docs/a.txt", kFilesFirstMtime + 2 * kFilesDay, 1));
    ASSERT_NO_FATAL_FAILURE(Snapshot("s6"));

    const Json::Value answer = Call(kFilesBob, "versions", Path("/photos/docs/a.txt"));
    ASSERT_EQ(answer["code"], 0) << answer;
    const Json::Value& data = answer["data"];
    EXPECT_EQ(data["path"], "/photos/docs/a.txt");
    ExpectAsLstat(data["live"], "", "/docs/a.txt");
    // s3-hidden is never shown, and does not part s2 from s4 either.
    EXPECT_EQ(Groups(data),
              (std::vector<std::vector<std::string>>{{"s1"}, {"s2"}, {"s4", "s5"}, {"s6"}}));
    const std::vector<bool> sameAsLive = {false, false, false, true};
    for (Json::ArrayIndex i = 0; i < data["versions"].size(); ++i) {
        const Json::Value& version = data["versions"][i];
        SCOPED_TRACE(version.toStyledString());
        for (const Json::Value& snapshot : version["snapshots"]) {
            ExpectAsLstat(version, snapshot["name"].asString(), "/docs/a.txt");
            EXPECT_EQ(snapshot["desc"], "desc " + snapshot["name"].asString());
            EXPECT_LT(std::llabs(snapshot["created"].asInt64() - time(nullptr)), 600);
        }
        EXPECT_EQ(version["same_as_live"], static_cast<bool>(sameAsLive[i]));
    }
}

TEST_F(FilesVersionsTest, ADeletedItemHasNoLiveCopyAndKeepsItsVersions) {
    const Json::Value answer = Call(kFilesAlice, "versions", Path("/photos/docs/gone.txt"));
    ASSERT_EQ(answer["code"], 0) << answer;
    EXPECT_TRUE(answer["data"]["live"].isNull()) << answer;
    EXPECT_EQ(Groups(answer["data"]), (std::vector<std::vector<std::string>>{{"s1"}}));
    const Json::Value& version = answer["data"]["versions"][0];
    ExpectAsLstat(version, "s1", "/docs/gone.txt");
    EXPECT_EQ(version["same_as_live"], false);

    const Json::Value never = Call(kFilesAlice, "versions", Path("/photos/docs/never.txt"));
    ASSERT_EQ(never["code"], 0) << never;
    EXPECT_TRUE(never["data"]["live"].isNull());
    EXPECT_EQ(never["data"]["versions"].size(), 0u);
}

TEST_F(FilesVersionsTest, RefusesWhatTheUserMayNotReachAndSnapshotPaths) {
    struct Case {
        const FilesUser* user;
        std::string path;
        int code;
    };
    const Case cases[] = {
        // The live item is behind alice's 0700 folder: neither shown as
        // gone nor as there.
        {&kFilesBob, "/photos/private/secret.txt", 2007},
        {&kFilesCarol, "/photos/docs/a.txt", 2002},
        {&kFilesAlice, "/photos/#snapshot/s1/docs/a.txt", 2001},
        {&kFilesAlice, "/photos/escape/x", 2008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user->name) + " " + c.path);
        const Json::Value answer = Call(*c.user, "versions", Path(c.path));
        EXPECT_EQ(answer["code"], c.code) << answer;
        EXPECT_TRUE(answer["data"]["message"].isString()) << answer;
    }
}

// The snapshots "history" of the snapshot module lists for a path and a
// user (its "stime"s), through `orva call`.
std::set<std::string> HistorySnapshots(const std::string& config, const FilesUser& user,
                                       const std::string& path) {
    Json::Value params(Json::objectValue);
    params["path"] = path;
    const CommandResult result =
        RunOrva({"call", "--config", config, "--user", user.name, "ORVA.Quillbay.Snapshot", "1",
                 "history", Compact(params)});
    EXPECT_EQ(result.status, 0) << result.err;
    const Json::Value answer = ParseJson(result.out);
    EXPECT_EQ(answer["code"], 0) << answer;
    std::set<std::string> names;
    for (const Json::Value& item : answer["data"]["items"]) names.insert(item["stime"].asString());
    return names;
}

TEST_F(FilesVersionsTest, HoldsTheSnapshotsHistoryListsForTheSameUser) {
    // In s5 bob may not enter docs/: neither method may count that copy.
    ASSERT_EQ(chmod((share_ + "/docs").c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(Snapshot("s5"));
    ASSERT_EQ(chmod((share_ + "/docs").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(Snapshot("s6"));
    struct Case {
        const FilesUser* user;
        std::string path;
    };
    const Case cases[] = {
        {&kFilesAlice, "/photos/docs/a.txt"},
        {&kFilesBob, "/photos/docs/a.txt"},
        {&kFilesAlice, "/photos/private/secret.txt"},
        {&kFilesBob, "/photos/docs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user->name) + " " + c.path);
        const Json::Value answer = Call(*c.user, "versions", Path(c.path));
        ASSERT_EQ(answer["code"], 0) << answer;
        std::set<std::string> ours;
        for (const Json::Value& version : answer["data"]["versions"]) {
            for (const Json::Value& snapshot : version["snapshots"]) {
                EXPECT_TRUE(ours.insert(snapshot["name"].asString()).second) << answer;
            }
        }
        EXPECT_FALSE(ours.empty());
        EXPECT_EQ(ours, HistorySnapshots(config_, *c.user, c.path));
    }
    // s4 and s6 hold the same copy, but for bob they are not consecutive.
    const Json::Value bob = Call(kFilesBob, "versions", Path("/photos/docs/a.txt"));
    EXPECT_EQ(Groups(bob["data"]),
              (std::vector<std::vector<std::string>>{{"s1"}, {"s2"}, {"s4"}, {"s6"}}));
    const Json::Value alice = Call(kFilesAlice, "versions", Path("/photos/docs/a.txt"));
    EXPECT_EQ(Groups(alice["data"]),
              (std::vector<std::vector<std::string>>{{"s1"}, {"s2"}, {"s4", "s5", "s6"}}));
}

}  // namespace
}  // namespace orva::testing
