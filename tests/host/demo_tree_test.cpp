// The tree `orva demo` serves, looked at as its web page shows it: a
// history that could be real. Nothing in a snapshot was changed after the
// snapshot was taken (the folders included, which the kernel marks as the
// demo makes them), and a folder whose entries changed between snapshots
// shows it in its versions' times.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "demo/demo_tree.h"
#include "shares/administrators.h"
#include "snapshots/snapshot_dir.h"

namespace orva {
namespace {

namespace fs = std::filesystem;

time_t ModifiedAt(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mtime;
}

// A default snapshot name, "YYYY-MM-DD_HH.MM.SS" in UTC, as a time.
time_t TakenAt(const std::string& name) {
    std::tm parts{};
    EXPECT_NE(strptime(name.c_str(), "%Y-%m-%d_%H.%M.%S", &parts), nullptr) << name;
    return timegm(&parts);
}

class DemoTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(tree_.Build("/usr/lib/orva/webapi", "127.0.0.1:0", error)) << error;
        for (const fs::directory_entry& entry :
             fs::directory_iterator(tree_.SharePath() + "/" + kSnapshotDirName)) {
            snapshots_.push_back(entry.path().filename().string());
        }
        std::sort(snapshots_.begin(), snapshots_.end());
        ASSERT_EQ(snapshots_.size(), 5u);
    }

    std::string Copy(const std::string& snapshot) const {
        return tree_.SharePath() + "/" + kSnapshotDirName + "/" + snapshot;
    }

    DemoTree tree_;
    std::vector<std::string> snapshots_;
};

TEST_F(DemoTreeTest, NothingInASnapshotChangedAfterItWasTaken) {
    for (const std::string& snapshot : snapshots_) {
        SCOPED_TRACE(snapshot);
        const time_t taken = TakenAt(snapshot);
        EXPECT_LE(ModifiedAt(Copy(snapshot)), taken);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Copy(snapshot))) {
            EXPECT_LE(ModifiedAt(entry.path()), taken) << entry.path();
        }
    }
}

// Each of these folders had entries added or removed between snapshots:
// its versions, the live share's included, show more than one time, none
// of them the time the demo was made.
TEST_F(DemoTreeTest, AFoldersVersionsShowWhenItChanged) {
    const time_t madeBefore = std::time(nullptr) - 60 * 60;
    for (const std::string folder : {"", "/docs", "/photos"}) {
        SCOPED_TRACE("folder " + folder);
        std::set<time_t> times;
        for (const std::string& snapshot : snapshots_) {
            times.insert(ModifiedAt(Copy(snapshot) + folder));
        }
        times.insert(ModifiedAt(tree_.SharePath() + folder));
        EXPECT_GT(times.size(), 1u);
        EXPECT_LE(*times.rbegin(), madeBefore);
    }
}

// projects/ is whole in the last snapshot, and live as a bad day left it:
// every file but one there only as NAME.locked, whose bytes are not the
// original's, the other deleted, a note in each of its folders.
TEST_F(DemoTreeTest, TheBadDayFolderIsWholeInTheLastSnapshotAndLockedLive) {
    const std::string folder = std::string(kDemoBadDayFolder).substr(std::string("/demo").size());
    const std::string before = Copy(snapshots_.back()) + folder;
    const std::string live = tree_.SharePath() + folder;
    size_t files = 0;
    size_t locked = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(before)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string below = entry.path().string().substr(before.size());
        SCOPED_TRACE(below);
        EXPECT_FALSE(fs::exists(live + below));
        if (fs::exists(live + below + ".locked")) {
            ++locked;
            EXPECT_EQ(fs::file_size(live + below + ".locked"), entry.file_size());
        }
    }
    EXPECT_GE(files, 4u);
    EXPECT_EQ(locked, files - 1);
    for (const std::string inner : {"", "/garden", "/kitchen"}) {
        EXPECT_TRUE(fs::exists(live + inner + "/" + kDemoBadDayNote)) << inner;
        EXPECT_FALSE(fs::exists(before + inner + "/" + kDemoBadDayNote)) << inner;
    }
}

// The demo's user may use the Administration view on a share that has a
// schedule to show. Built by root, the share is that user's but for its
// "#snapshot", root's as root's own snapshots make it: the daemon, root
// then, takes and removes snapshots there.
TEST_F(DemoTreeTest, ItsUserAdministersTheShareWhoseSnapshotFolderIsTheDaemons) {
    Config config;
    std::string error;
    ASSERT_TRUE(LoadConfig(tree_.ConfigPath(), config, error)) << error;
    const UserEntry* user = config.FindUser(kDemoUser);
    ASSERT_NE(user, nullptr);
    EXPECT_TRUE(IsAdministrator(config, *user));
    const ShareEntry* share = config.FindShare(kDemoShare);
    ASSERT_NE(share, nullptr);
    EXPECT_TRUE(share->schedule.enabled);

    if (geteuid() != 0) GTEST_SKIP() << "the ownership below is root's demo's";
    struct stat st {};
    ASSERT_EQ(lstat(tree_.SharePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid);
    ASSERT_EQ(lstat((tree_.SharePath() + "/" + kSnapshotDirName).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    ASSERT_EQ(lstat((Copy(snapshots_.back()) + "/notes.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid);
}

}  // namespace
}  // namespace orva
