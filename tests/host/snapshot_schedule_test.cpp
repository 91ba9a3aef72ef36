// The schedule's runs on a real btrfs volume: the snapshots taken and
// removed over a series of simulated times are exactly those the policy
// names, a dry run changes nothing, and two runs at once take one
// snapshot between them.
#include "snapshots/snapshot_schedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <orva/share.h>

#include "btrfs_volume.h"
#include "scratch.h"
#include "snapshots/attribute_store.h"
#include "snapshots/snapshot_admin.h"

namespace orva {
namespace {

using orva::testing::BtrfsVolume;
using orva::testing::ScratchDir;

time_t Utc(const std::string& text) {
    time_t when = 0;
    EXPECT_TRUE(ParseScheduleTime(text, when)) << text;
    return when;
}

class SnapshotScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORVA_MAKE_BTRFS_OR_SKIP(volume_);
        const std::string root = volume_->root() + "/photos";
        std::string error;
        ASSERT_TRUE(BtrfsVolume::CreateSubvolume(root, error)) << error;
        config_.stateDir = temp_.path() + "/state";
        ShareEntry share;
        share.name = "photos";
        share.path = root;
        share.schedule.enabled = true;
        share.schedule.everySeconds = 3600;
        share.schedule.hourly = 3;
        share.schedule.daily = 2;
        config_.shares = {share};
    }

    const ShareEntry& Share() const { return config_.shares.front(); }

    std::vector<std::string> Names() {
        std::vector<SnapshotInfo> snapshots;
        std::string error;
        EXPECT_TRUE(ListSnapshots(config_, Share(), snapshots, error)) << error;
        std::vector<std::string> names;
        for (const SnapshotInfo& snapshot : snapshots) names.push_back(snapshot.name);
        return names;
    }

    ScheduleRun Run(const std::string& now, bool dryRun = false) {
        ScheduleRun run = RunSchedule(config_, Utc(now), dryRun);
        for (const std::string& failure : run.failures) ADD_FAILURE() << now << ": " << failure;
        return run;
    }

    // Days end at Berlin's midnight, 23:00 UTC in winter.
    orva::testing::ScopedTimeZone zone_{"Europe/Berlin"};
    ScratchDir temp_;
    std::unique_ptr<BtrfsVolume> volume_;
    Config config_;
};

TEST_F(SnapshotScheduleTest, HourlyRunsKeepWhatThePolicyNames) {
    std::string created;
    std::string error;
    ASSERT_TRUE(CreateSnapshot(config_, Share(), "by-hand", {}, created, error)) << error;
    // Hourly from 22:00 on Jan 10 to 00:00 on Jan 12, Berlin time.
    std::vector<std::string> times;
    for (int hour = 21; hour <= 23; ++hour)
        times.push_back("2026-01-10T" + std::to_string(hour) + ":00:00Z");
    for (int hour = 0; hour <= 23; ++hour) {
        times.push_back("2026-01-11T" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) +
                        ":00:00Z");
    }
    for (size_t i = 0; i + 1 < times.size(); ++i) {
        const ScheduleRun run = Run(times[i]);
        ASSERT_FALSE(run.done.empty()) << times[i];
        if (i == 0) {
            EXPECT_EQ(run.done.front(), "took photos 2026-01-10_21.00.00");
            ASSERT_TRUE(SetSnapshotAttributes(config_, Share(), "2026-01-10_21.00.00", std::nullopt,
                                              std::nullopt, error, true))
                << error;
        }
        // Run again in the same hour: nothing is due, nothing changes.
        EXPECT_TRUE(Run(times[i].substr(0, 14) + "40:00Z").done.empty()) << times[i];
    }

    const std::vector<std::string> before = Names();
    const ScheduleRun dry = Run(times.back(), true);
    EXPECT_EQ(Names(), before);
    const ScheduleRun last = Run(times.back());
    ASSERT_EQ(dry.done.size(), last.done.size());
    // The dry run said what the run then did.
    for (size_t i = 0; i < dry.done.size(); ++i) {
        std::string done = last.done[i];
        done = done.rfind("took ", 0) == 0 ? "would take " + done.substr(5)
                                           : "would remove " + done.substr(8);
        EXPECT_EQ(dry.done[i], done);
    }
    EXPECT_EQ(last.done.front(), "took photos 2026-01-11_23.00.00");

    // The latest three local hours (00:00, 23:00, 22:00), the oldest of the
    // latest two local days (Jan 12 00:00 and Jan 11 00:00, 23:00 UTC the
    // day before), the one taken by hand and the one marked keep.
    EXPECT_EQ(Names(), (std::vector<std::string>{"2026-01-10_21.00.00", "2026-01-10_23.00.00",
                                                 "2026-01-11_21.00.00", "2026-01-11_22.00.00",
                                                 "2026-01-11_23.00.00", "by-hand"}));
    AttributeStore store;
    ASSERT_TRUE(AttributeStore::Load(config_.stateDir, "photos", store, error)) << error;
    EXPECT_TRUE(store.Get("2026-01-11_23.00.00").scheduled);
    EXPECT_EQ(store.Get("2026-01-11_23.00.00").created, "2026-01-11T23:00:00Z");
    EXPECT_FALSE(store.Get("by-hand").scheduled);
    // A removed snapshot takes its attributes with it.
    EXPECT_EQ(store.Get("2026-01-11_20.00.00").created, "");
    struct stat st;
    EXPECT_NE(lstat((Share().path + "/#snapshot/2026-01-11_20.00.00").c_str(), &st), 0);
}

// A year of daily runs at noon UTC: the last run leaves the first of each
// of the latest 12 months, the Mondays of the latest 4 weeks and the
// latest 7 days, and the store holds the attributes of those alone.
TEST_F(SnapshotScheduleTest, AYearOfDailyRunsKeepsWhatThePolicySays) {
    ShareEntry& share = config_.shares.front();
    share.schedule.everySeconds = 86400;
    share.schedule.hourly = 0;
    share.schedule.daily = 7;
    share.schedule.weekly = 4;
    share.schedule.monthly = 12;
    const time_t start = Utc("2026-01-01T11:00:00Z");
    for (int day = 0; day < 365; ++day) {
        const ScheduleRun run = RunSchedule(config_, start + day * 86400, false);
        ASSERT_TRUE(run.failures.empty()) << run.failures.front();
        ASSERT_FALSE(run.done.empty()) << day;
    }
    std::vector<std::string> expected;
    for (int month = 1; month <= 12; ++month) {
        expected.push_back("2026-" + std::string(month < 10 ? "0" : "") + std::to_string(month) +
                           "-01_11.00.00");
    }
    for (const char* day : {"07", "14", "21", "25", "26", "27", "28", "29", "30", "31"}) {
        expected.push_back(std::string("2026-12-") + day + "_11.00.00");
    }
    EXPECT_EQ(Names(), expected);
    std::string error;
    AttributeStore store;
    ASSERT_TRUE(AttributeStore::Load(config_.stateDir, "photos", store, error)) << error;
    for (const std::string& name : expected) EXPECT_TRUE(store.Get(name).scheduled) << name;
    std::ifstream file(AttributeStore::PathOf(config_.stateDir, "photos"));
    size_t entries = 0;
    for (std::string line; std::getline(file, line);) {
        if (line.find("\"scheduled\": true") != std::string::npos) ++entries;
    }
    EXPECT_EQ(entries, expected.size());
}

// What a run killed after storing a snapshot's attributes and before
// taking it leaves: an entry and no snapshot. Nothing lists it, and the
// next run takes the snapshot whole.
// The record's last good run is what monitoring alerts on: a run that
// fails keeps the one before it, and the next that ends well moves it on.
TEST_F(SnapshotScheduleTest, AFailedRunKeepsTheLastGoodOne) {
    Run("2026-01-10T10:00:00Z");
    const std::string path = Share().path;
    config_.shares.front().path = temp_.path() + "/gone";
    EXPECT_FALSE(RunSchedule(config_, Utc("2026-01-10T11:00:00Z"), false).failures.empty());
    ScheduleRecord record;
    ASSERT_TRUE(LastScheduleRun(config_.stateDir, "photos", record));
    EXPECT_EQ(record.ran, "2026-01-10T11:00:00Z");
    EXPECT_FALSE(record.failures.empty());
    EXPECT_EQ(record.good, "2026-01-10T10:00:00Z");
    config_.shares.front().path = path;
    Run("2026-01-10T12:00:00Z");
    ASSERT_TRUE(LastScheduleRun(config_.stateDir, "photos", record));
    EXPECT_TRUE(record.failures.empty());
    EXPECT_EQ(record.good, "2026-01-10T12:00:00Z");
}

TEST_F(SnapshotScheduleTest, ARunKilledBeforeTheSnapshotIsRunAgain) {
    AttributeStore store;
    std::string error;
    ASSERT_TRUE(AttributeStore::Load(config_.stateDir, "photos", store, error)) << error;
    SnapshotAttributes left;
    left.created = "2026-01-10T10:00:00Z";
    left.scheduled = true;
    store.Set("2026-01-10_10.00.00", left);
    ASSERT_TRUE(store.Save(error)) << error;
    EXPECT_TRUE(Names().empty());

    EXPECT_EQ(Run("2026-01-10T10:00:00Z").done,
              std::vector<std::string>{"took photos 2026-01-10_10.00.00"});
    EXPECT_EQ(Names(), std::vector<std::string>{"2026-01-10_10.00.00"});
    EXPECT_EQ(ORVABtrfsIsSubVol((Share().path + "/#snapshot/2026-01-10_10.00.00").c_str()), 1);
}

TEST_F(SnapshotScheduleTest, TwoRunsAtOnceTakeOneSnapshot) {
    pid_t children[2];
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const ScheduleRun run = RunSchedule(config_, Utc("2026-01-10T10:00:00Z"), false);
            _exit(run.failures.empty() ? 0 : 1);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"2026-01-10_10.00.00"}));
}

}  // namespace
}  // namespace orva
