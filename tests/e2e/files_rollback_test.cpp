// ORVA.Files "rollback" as real users on a real btrfs share: a folder put
// back as a snapshot had it after a bad day, with nothing lost (what is
// not the snapshot's is moved aside with its relative path); another
// user's file the kernel keeps from the user left as it is and named; a
// folder changed since its changes were shown refused; a roll back killed
// half-way and run again ending in the snapshot's state.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <map>
#include <string>
#include <thread>

#include "bad_day.h"
#include "open_gate.h"

namespace orva::testing {
namespace {

constexpr char kAside[] = "/team (moved aside by roll back to before)";

class RollbackTest : public BadDayTest {
protected:
    void SetUp() override {
        BadDayTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        // Alice's share: the moved-aside folder goes beside team/.
        ASSERT_EQ(chown(share_.c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
        ASSERT_NO_FATAL_FAILURE(BadDay());
        dayTree_ = Tree(share_ + "/team");
    }

    // The folder is as the snapshot has it, entry for entry (bytes, mode,
    // time to the nanosecond; a folder's time moves as it is written in).
    void ExpectAsSnapshot() {
        const std::map<std::string, TreeItem> now = Tree(share_ + "/team");
        for (const auto& [path, item] : snapshotTree_) {
            const auto found = now.find(path);
            ASSERT_NE(found, now.end()) << path << " is not back";
            EXPECT_TRUE(found->second == item) << path << " is not as in the snapshot";
        }
        for (const auto& [path, item] : now) {
            EXPECT_EQ(snapshotTree_.count(path), 1u) << path << " is not the snapshot's";
        }
        Json::Value answer;
        EXPECT_EQ(AllChanges("/photos/team", "before", 5000, answer).size(), 0u);
    }

    // Every entry of the bad day's folder is in it or moved aside, with
    // its relative path, as it was; once `finished`, every one the day
    // added is aside.
    void ExpectNothingLost(bool finished = true) {
        const std::map<std::string, TreeItem> now = Tree(share_ + "/team");
        const std::map<std::string, TreeItem> aside = Tree(share_ + kAside);
        for (const auto& [path, item] : dayTree_) {
            const auto live = now.find(path);
            const auto moved = aside.find(path);
            const bool kept = live != now.end() && live->second == item;
            const bool movedAside = moved != aside.end() && moved->second == item;
            EXPECT_TRUE(kept || movedAside) << path << " is lost";
        }
        for (const auto& [path, kind] : expected_) {
            if (kind != "added" || !finished) continue;
            const auto moved = aside.find(path);
            ASSERT_NE(moved, aside.end()) << path << " is not moved aside";
            EXPECT_TRUE(moved->second == dayTree_.at(path)) << path;
        }
    }

    std::map<std::string, TreeItem> dayTree_;  // team/ after the bad day
};

TEST_F(RollbackTest, BringsEveryOriginalBackAndMovesWhatTheDayMadeAsideLosingNothing) {
    const Json::Value answer =
        Rollback(kFilesAlice, "/photos/team", "before", Digest("/photos/team", "before"));
    ASSERT_EQ(answer["code"], 0) << answer;
    const Json::Value& data = answer["data"];
    EXPECT_EQ(data["left"], Json::Value(Json::arrayValue));
    EXPECT_EQ(data["aside"], std::string("/photos") + kAside);
    // Removed and replaced come back; added and replaced go aside.
    std::map<std::string, unsigned> totals;
    for (const auto& [path, kind] : expected_) ++totals[kind];
    EXPECT_EQ(data["restored"].asUInt(), totals["removed"] + totals["modified"] + totals["type"]);
    EXPECT_EQ(data["moved_aside"].asUInt(), totals["added"] + totals["modified"] + totals["type"]);
    ASSERT_NO_FATAL_FAILURE(ExpectAsSnapshot());
    ExpectNothingLost();
    // The folder old/ is back with its files; the file that replaced it is aside.
    EXPECT_EQ(ReadFile(share_ + kAside + "/old"), "a file where a folder was\n");
    struct stat link {};
    EXPECT_EQ(lstat((share_ + kAside + "/escape").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(link.st_uid, kFilesAlice.uid);
}

TEST_F(RollbackTest, IsRefusedWhenTheFolderChangedSinceItsChangesWereShownOrWithoutTheRight) {
    const std::string digest = Digest("/photos/team", "before");
    struct Case {
        const char* what;
        FilesUser user;
        std::string path;
        std::string to;
        Json::Value confirm;
        int code;
    };
    const Case cases[] = {
        {"no confirm", kFilesAlice, "/photos/team", "before", Json::Value(), 2001},
        {"another change set", kFilesAlice, "/photos/team", "before", std::string(64, '0'), 2015},
        {"a read-only share", kFilesBob, "/photos/team", "before", digest, 2003},
        {"no access", kFilesCarol, "/photos/team", "before", digest, 2002},
        {"a hidden snapshot", kFilesAlice, "/photos/docs", "s3-hidden", digest, 2005},
        {"a snapshot's path", kFilesAlice, "/photos/#snapshot/before/team", "before", digest, 2001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Json::Value answer = Rollback(c.user, c.path, c.to, c.confirm);
        EXPECT_EQ(answer["code"], c.code) << answer;
        EXPECT_TRUE(answer["data"]["message"].isString()) << answer;
    }
    // One more file written after the changes were shown.
    ASSERT_TRUE(AliceFile("/team/2025/new.txt", "written after\n", kFilesFirstMtime, 0644));
    const Json::Value stale = Rollback(kFilesAlice, "/photos/team", "before", digest);
    EXPECT_EQ(stale["code"], 2015) << stale;
    std::map<std::string, TreeItem> expected = dayTree_;
    expected["2025/new.txt"] = Tree(share_ + "/team").at("2025/new.txt");
    EXPECT_TRUE(Tree(share_ + "/team") == expected) << "a refused roll back changed the folder";
    EXPECT_NE(access((share_ + kAside).c_str(), F_OK), 0);
}

// bob's file in a shared folder with the sticky bit: the kernel lets alice
// neither replace nor move it. It stays as bob left it, and the answer
// names it; alice's own entries there are rolled back.
TEST_F(FilesTest, AnotherUsersFileTheUserMayNotChangeIsLeftAsItIsAndNamed) {
    ASSERT_EQ(chown(share_.c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
    const std::string team = share_ + "/team";
    ASSERT_EQ(mkdir(team.c_str(), 0777), 0);
    ASSERT_EQ(chmod(team.c_str(), 01777), 0);
    ASSERT_TRUE(AliceFile("/team/alice.txt", "alice's\n", kFilesFirstMtime, 0644));
    ASSERT_TRUE(WriteFile(team + "/bob.txt", "bob's\n"));
    ASSERT_EQ(chown((team + "/bob.txt").c_str(), kFilesBob.uid, kFilesBob.gid), 0);
    const CommandResult taken =
        RunOrva({"snapshot", "create", "photos", "--config", config_, "--name", "t1"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    ASSERT_TRUE(WriteFile(team + "/bob.txt", "bob's, later\n"));
    ASSERT_TRUE(
        AliceFile("/team/alice.txt", "alice's, later\n", kFilesFirstMtime + kFilesDay, 0644));

    Json::Value params = Path("/photos/team");
    params["from"] = "t1";
    const Json::Value changes = Call(kFilesAlice, "changes", params);
    ASSERT_EQ(changes["code"], 0) << changes;
    ASSERT_EQ(changes["data"]["total"], 2) << changes;
    const Json::Value answer =
        Rollback(kFilesAlice, "/photos/team", "t1", changes["data"]["digest"]);
    ASSERT_EQ(answer["code"], 0) << answer;
    ASSERT_EQ(answer["data"]["left"].size(), 1u) << answer;
    const Json::Value& left = answer["data"]["left"][0];
    EXPECT_EQ(left["path"], "/photos/team/bob.txt");
    EXPECT_EQ(left["kind"], "modified");
    EXPECT_EQ(left["code"], 2007) << left;
    EXPECT_TRUE(left["message"].isString());
    EXPECT_EQ(ReadFile(team + "/bob.txt"), "bob's, later\n");
    struct stat bob {};
    ASSERT_EQ(stat((team + "/bob.txt").c_str(), &bob), 0);
    EXPECT_EQ(bob.st_uid, kFilesBob.uid);
    EXPECT_EQ(ReadFile(team + "/alice.txt"), "alice's\n");
    EXPECT_EQ(ReadFile(share_ + "/team (moved aside by roll back to t1)/alice.txt"),
              "alice's, later\n");
}

// Where another user may make folders beside the one rolled back (a team
// folder with the sticky bit), they may make the moved-aside folder before
// the roll back, or put theirs in its place while it runs. The roll back
// never moves into a folder that is not the user's own: its entries would
// be that user's to read and to remove. It moves them into one of its own
// inside the folder, as where it may not make one beside it.
TEST_F(FilesTest, AMovedAsideFolderAnotherUserMadeIsNeverUsed) {
    const std::string team = share_ + "/team";
    ASSERT_EQ(mkdir(team.c_str(), 0777), 0);
    ASSERT_EQ(chmod(team.c_str(), 01777), 0);
    const std::string mine = team + "/alice";
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    ASSERT_EQ(chown(mine.c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
    const CommandResult taken =
        RunOrva({"snapshot", "create", "photos", "--config", config_, "--name", "t2"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    ASSERT_TRUE(AliceFile("/team/alice/plan.txt", "in a folder only alice may read\n",
                          kFilesFirstMtime + kFilesDay, 0644));
    const std::string bobs = team + "/alice (moved aside by roll back to t2)";
    ASSERT_EQ(mkdir(bobs.c_str(), 0777), 0);
    ASSERT_EQ(chmod(bobs.c_str(), 0777), 0);
    ASSERT_EQ(chown(bobs.c_str(), kFilesBob.uid, kFilesBob.gid), 0);

    const Json::Value answer =
        Rollback(kFilesAlice, "/photos/team/alice", "t2", Digest("/photos/team/alice", "t2"));
    ASSERT_EQ(answer["code"], 0) << answer;
    EXPECT_EQ(answer["data"]["moved_aside"], 1) << answer;
    EXPECT_EQ(answer["data"]["aside"], "/photos/team/alice/alice (moved aside by roll back to t2)")
        << answer;
    EXPECT_EQ(ReadFile(mine + "/alice (moved aside by roll back to t2)/plan.txt"),
              "in a folder only alice may read\n");
    EXPECT_NE(access((bobs + "/plan.txt").c_str(), F_OK), 0);
}

// The same, but put in place while the roll back runs: held as it opens
// the snapshot's copy of a file it writes back, before it moves the
// folder's new file aside, another user renames the user's moved-aside
// folder away (the team folder has no sticky bit) and makes their own.
// The new file is then left where it is, and named.
TEST_F(FilesTest, AMovedAsideFolderSwappedInByAnotherUserIsNeverUsed) {
    const std::string team = share_ + "/team";
    ASSERT_EQ(mkdir(team.c_str(), 0777), 0);
    ASSERT_EQ(chmod(team.c_str(), 0777), 0);
    const std::string mine = team + "/alice";
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    ASSERT_EQ(chown(mine.c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
    ASSERT_TRUE(AliceFile("/team/alice/old.txt", "old\n", kFilesFirstMtime, 0644));
    const CommandResult taken =
        RunOrva({"snapshot", "create", "photos", "--config", config_, "--name", "t3"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    ASSERT_EQ(unlink((mine + "/old.txt").c_str()), 0);
    ASSERT_TRUE(AliceFile("/team/alice/plan.txt", "in a folder only alice may read\n",
                          kFilesFirstMtime + kFilesDay, 0644));
    const std::string digest = Digest("/photos/team/alice", "t3");

    char real[PATH_MAX];
    ASSERT_NE(realpath(share_.c_str(), real), nullptr);
    const std::string held = std::string(real) + "/#snapshot/t3/team/alice/old.txt";
    OpenGate gate(share_, [&held](const std::string& path) { return path == held; });
    ASSERT_TRUE(gate.ok()) << "fanotify: " << strerror(errno);
    Json::Value answer;
    std::thread call([&] { answer = Rollback(kFilesAlice, "/photos/team/alice", "t3", digest); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (gate.Held() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool stopped = gate.Held() != 0;
    const std::string aside = team + "/alice (moved aside by roll back to t3)";
    const std::string bobs = aside;
    if (stopped) {
        EXPECT_EQ(rename(aside.c_str(), (team + "/renamed by bob").c_str()), 0);
        EXPECT_EQ(mkdir(bobs.c_str(), 0777), 0);
        EXPECT_EQ(chmod(bobs.c_str(), 0777), 0);
        EXPECT_EQ(chown(bobs.c_str(), kFilesBob.uid, kFilesBob.gid), 0);
    }
    gate.Release();
    call.join();
    ASSERT_TRUE(stopped) << "the roll back never opened " << held;
    ASSERT_EQ(answer["code"], 0) << answer;
    EXPECT_EQ(answer["data"]["moved_aside"], 0) << answer;
    ASSERT_EQ(answer["data"]["left"].size(), 1u) << answer;
    EXPECT_EQ(answer["data"]["left"][0]["path"], "/photos/team/alice/plan.txt") << answer;
    EXPECT_EQ(ReadFile(mine + "/plan.txt"), "in a folder only alice may read\n");
    EXPECT_EQ(ReadFile(mine + "/old.txt"), "old\n");
    EXPECT_NE(access((bobs + "/plan.txt").c_str(), F_OK), 0);
}

// A share's root, or a folder the user may not make a folder beside:
// the moved-aside folder goes inside it, and a second roll back leaves it
// there rather than moving it into itself.
TEST_F(FilesTest, AtAShareRootTheMovedAsideFolderIsInsideItAndStaysThere) {
    ASSERT_EQ(chown(share_.c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
    ASSERT_TRUE(AliceFile("/note.txt", "pay us\n", kFilesFirstMtime, 0644));
    const char* aside = "/photos (moved aside by roll back to s4)";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Json::Value answer = Rollback(kFilesAlice, "/photos", "s4", Digest("/photos", "s4"));
        ASSERT_EQ(answer["code"], 0) << answer;
        EXPECT_EQ(answer["data"]["left"], Json::Value(Json::arrayValue)) << answer;
        EXPECT_EQ(answer["data"]["moved_aside"], round == 0 ? 1 : 0) << answer;
        EXPECT_EQ(ReadFile(share_ + aside + "/note.txt"), "pay us\n");
        EXPECT_NE(access((share_ + "/note.txt").c_str(), F_OK), 0);
    }
}

TEST_F(FilesTest, AChangeSetPastTheBoundOfChangesCannotBeRolledBack) {
    ASSERT_EQ(chown(share_.c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
    const std::string many = share_ + "/docs/many";
    ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
    for (int i = 0; i <= 50000; ++i) {
        const int fd =
            open((many + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Each file deleted since the snapshot is a change of its own.
    const CommandResult taken =
        RunOrva({"snapshot", "create", "photos", "--config", config_, "--name", "s5"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    ASSERT_EQ(system(("find '" + many + "' -type f -delete").c_str()), 0);
    Json::Value params = Path("/photos/docs");
    params["from"] = "s5";
    params["limit"] = 1;
    const Json::Value changes = Call(kFilesAlice, "changes", params);
    ASSERT_EQ(changes["code"], 0) << changes;
    EXPECT_EQ(changes["data"]["truncated"], true);
    EXPECT_EQ(changes["data"]["total"], 50000);
    const Json::Value answer =
        Rollback(kFilesAlice, "/photos/docs", "s5", changes["data"]["digest"]);
    EXPECT_EQ(answer["code"], 2016) << answer;
    EXPECT_EQ(Entries(many).size(), 0u);  // nothing restored
}

// Killed as it opens the snapshot's copy of a file some way through:
// every entry is as it was or as in the snapshot, nothing is lost, and a
// second roll back, confirmed against the changes shown again, ends the
// job.
TEST_F(RollbackTest, KilledHalfWayAndRunAgainEndsInTheSnapshotsState) {
    char real[PATH_MAX];
    ASSERT_NE(realpath(share_.c_str(), real), nullptr);
    const std::string held = std::string(real) + "/#snapshot/before" + files_[250];
    OpenGate gate(share_, [&held](const std::string& path) { return path == held; });
    ASSERT_TRUE(gate.ok()) << "fanotify: " << strerror(errno);
    const std::string digest = Digest("/photos/team", "before");
    CommandResult first;
    std::thread call([&] {
        Json::Value params = Path("/photos/team");
        params["to"] = "before";
        params["confirm"] = digest;
        first = RunOrva({"call", "--config", config_, "--user", "alice", "ORVA.Files", "1",
                         "rollback", Compact(params)});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (gate.Held() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const pid_t victim = gate.Held();
    if (victim != 0) kill(victim, SIGKILL);
    gate.Release();
    call.join();
    ASSERT_NE(victim, 0) << "the roll back never opened " << held;
    EXPECT_NE(first.status, 0) << first.out;

    // Half-way: some of it done, some not, nothing lost.
    ExpectNothingLost(false);
    Json::Value between;
    const size_t left = AllChanges("/photos/team", "before", 5000, between).size();
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, expected_.size());

    const Json::Value second =
        Rollback(kFilesAlice, "/photos/team", "before", Digest("/photos/team", "before"));
    ASSERT_EQ(second["code"], 0) << second;
    EXPECT_EQ(second["data"]["left"], Json::Value(Json::arrayValue)) << second;
    ASSERT_NO_FATAL_FAILURE(ExpectAsSnapshot());
    ExpectNothingLost();
}

// Stopped between writing the snapshot's copy of a replaced file in the
// moved-aside folder and the exchange that puts it in place: the next roll
// back uses that copy, and the live file ends aside.
TEST_F(RollbackTest, ACopyLeftAsideByAStoppedRollBackIsUsedByTheNext) {
    const std::string grown = files_[kLocked + kDeleted];  // rewritten in place, longer
    ASSERT_EQ(expected_.at(grown.substr(6)), "modified");
    const std::string staged = share_ + kAside + grown.substr(5);
    const std::string folder = staged.substr(0, staged.rfind('/'));
    ASSERT_EQ(system(("mkdir -p '" + folder + "' && cp -a '" + share_ + "/#snapshot/before" +
                      grown + "' '" + staged + "' && chown -R 5001:5001 '" + share_ + kAside + "'")
                         .c_str()),
              0);
    const Json::Value answer =
        Rollback(kFilesAlice, "/photos/team", "before", Digest("/photos/team", "before"));
    ASSERT_EQ(answer["code"], 0) << answer;
    EXPECT_EQ(answer["data"]["left"], Json::Value(Json::arrayValue)) << answer;
    ASSERT_NO_FATAL_FAILURE(ExpectAsSnapshot());
    ExpectNothingLost();
}

}  // namespace
}  // namespace orva::testing
