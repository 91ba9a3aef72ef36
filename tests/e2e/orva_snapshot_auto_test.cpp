// `orva snapshot auto` as the timer runs it: what it does goes to stdout a
// line each, a dry run changes nothing, and a share it cannot snapshot is
// one line on stderr and a failed exit while the other shares are served.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <json/json.h>

#include "btrfs_volume.h"
#include "run_orva.h"
#include "scratch.h"

namespace orva::testing {
namespace {

class OrvaSnapshotAutoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        ORVA_MAKE_BTRFS_OR_SKIP(volume_);
        photos_ = volume_->root() + "/photos";
        std::string error;
        ASSERT_TRUE(BtrfsVolume::CreateSubvolume(photos_, error)) << error;
        // A plain folder: no btrfs snapshot can be taken of it.
        plain_ = volume_->root() + "/plain";
        ASSERT_EQ(mkdir(plain_.c_str(), 0755), 0);
        config_ = temp_ / "orva.json";
        const std::string schedule = R"("schedule": {"every": "1h", "keep": {"hourly": 1}})";
        ASSERT_TRUE(WriteFile(config_, R"({"state_dir": ")" + (temp_ / "state") +
                                           R"(", "shares": [{"name": "photos", "path": ")" +
                                           photos_ + R"(", )" + schedule +
                                           R"(}, {"name": "plain", "path": ")" + plain_ +
                                           R"(", "snapshots": "btrfs", )" + schedule + "}]}"));
        ASSERT_EQ(chmod(config_.c_str(), 0600), 0);
    }

    CommandResult Auto(const std::string& now, bool dryRun) {
        std::vector<std::string> args = {"snapshot", "auto", "--now", now, "--config", config_};
        if (dryRun) args.push_back("--dry-run");
        return RunOrva(args);
    }

    size_t SnapshotCount() const {
        const std::string dir = photos_ + "/#snapshot";
        if (!std::filesystem::exists(dir)) return 0;
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
    }

    ScratchDir temp_;
    std::unique_ptr<BtrfsVolume> volume_;
    std::string photos_;
    std::string plain_;
    std::string config_;
};

TEST_F(OrvaSnapshotAutoTest, TakesRemovesAndReportsEachFailureOnALine) {
    CommandResult dry = Auto("2026-01-10T10:00:00Z", true);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out,
              "would take photos 2026-01-10_10.00.00\nwould take plain 2026-01-10_10.00.00\n");
    EXPECT_EQ(SnapshotCount(), 0u);

    CommandResult first = Auto("2026-01-10T10:00:00Z", false);
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.out, "took photos 2026-01-10_10.00.00\n");
    EXPECT_EQ(first.err.rfind("orva: share plain: ", 0), 0u) << first.err;
    EXPECT_EQ(first.err.find('\n'), first.err.size() - 1) << first.err;

    CommandResult second = Auto("2026-01-10T11:00:00Z", false);
    EXPECT_EQ(second.out, "took photos 2026-01-10_11.00.00\nremoved photos 2026-01-10_10.00.00\n");
    EXPECT_EQ(SnapshotCount(), 1u);

    // The listing says how the last run ended, who took each snapshot and
    // when the schedule removes it.
    const CommandResult photos = RunOrva({"snapshot", "list", "photos", "--config", config_});
    EXPECT_EQ(photos.status, 0) << photos.err;
    EXPECT_EQ(photos.out.rfind("schedule: last run 2026-01-10T11:00:00Z, ok\n", 0), 0u)
        << photos.out;
    EXPECT_NE(photos.out.find("2026-01-10_11.00.00  2026-01-10T11:00:00Z  no      schedule  "),
              std::string::npos)
        << photos.out;
    const Json::Value listed =
        ParseJson(RunOrva({"snapshot", "list", "photos", "--json", "--config", config_}).out);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0]["scheduled"].asBool());
    EXPECT_TRUE(listed[0]["removed_at"].isString());
    const CommandResult plain = RunOrva({"snapshot", "list", "plain", "--config", config_});
    EXPECT_EQ(plain.out.rfind("schedule: last run 2026-01-10T11:00:00Z, failed: share plain: ", 0),
              0u)
        << plain.out;
}

// After a run with the clock ahead, the clock went back: the run says so,
// naming the snapshot from the future, and leaves it be.
TEST_F(OrvaSnapshotAutoTest, SaysSoWhenASnapshotIsDatedAfterNow) {
    EXPECT_EQ(Auto("2026-01-10T11:00:00Z", false).out, "took photos 2026-01-10_11.00.00\n");
    const CommandResult back = Auto("2026-01-10T10:00:00Z", false);
    EXPECT_EQ(back.out, "took photos 2026-01-10_10.00.00\n");
    EXPECT_NE(back.err.find("orva: share photos: snapshot 2026-01-10_11.00.00 is dated "
                            "2026-01-10T11:00:00Z, after now (2026-01-10T10:00:00Z)"),
              std::string::npos)
        << back.err;
    EXPECT_EQ(SnapshotCount(), 2u);
    // The one from the future no longer holds the latest hour once the
    // clock is past it: the run then keeps the hour's oldest.
    EXPECT_EQ(Auto("2026-01-10T11:30:00Z", false).out, "removed photos 2026-01-10_10.00.00\n");
}

TEST_F(OrvaSnapshotAutoTest, RefusesATimeItCannotRead) {
    for (const char* now : {"tomorrow", "2026-01-10 10:00:00", "2026-01-10T10:00:00+01:00"}) {
        const CommandResult result = Auto(now, true);
        EXPECT_EQ(result.status, 2) << now;
        EXPECT_NE(result.err.find("is not YYYY-MM-DDTHH:MM:SS"), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace orva::testing
