// The timer's pace as the listing reads it from the installed unit and its
// drop-ins: the forms the package ships and `systemctl edit` makes are
// read, anything else is told as the five minutes shipped.
#include "snapshots/snapshot_timer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "scratch.h"

namespace orva {
namespace {

// One row lays out a small file tree and gives the pace expected from it; an empty map stands for
// a host with no timer at all.
struct TimerCase {
    const char* what;
    std::map<std::string, std::string> files;  // path below the root: content
    // In seconds: "*:0/15" is 15 * 60 = 900. As 300 is also the fallback, a row meant to prove
    // that a calendar was read needs another pace.
    time_t pace;
};

// These have no leading slash because each is joined to the case's scratch root.
const char kLib[] = "lib/systemd/system/orva-snapshot.timer";
const char kEtc[] = "etc/systemd/system/orva-snapshot.timer";
const char kDropIn[] = "etc/systemd/system/orva-snapshot.timer.d/override.conf";

std::string Timer(const std::string& calendar) {
    return "[Unit]\nDescription=x\n\n[Timer]\nOnCalendar=" + calendar + "\nPersistent=true\n";
}

TEST(SnapshotTimerTest, ReadsThePaceOfTheInstalledTimer) {
    // An empty "OnCalendar=" clears what came before, so 5 minutes cleared and 30 set gives 1800;
    // without it both calendars stand and 300 is expected. "*:0/7" fires at minutes 0, 7 and so on
    // to 56, then at 0 again: the last gap is 4 minutes, so there is no single pace.
    const std::vector<TimerCase> cases = {
        {"none installed", {}, 300},
        {"as shipped", {{kLib, orva::testing::ReadFile(TIMER_UNIT)}}, 300},
        {"every quarter hour", {{kLib, Timer("*:0/15")}}, 900},
        {"the one in /etc wins", {{kLib, Timer("*:0/15")}, {kEtc, Timer("*-*-* *:00/10:00")}}, 600},
        {"spaces around the =",
         {{kLib, Timer("*:0/5")}, {kDropIn, "[Timer]\nOnCalendar=\n  OnCalendar = *:0/20\n"}},
         1200},
        {"a drop-in that clears and sets, as systemctl edit writes it",
         {{kLib, Timer("*:0/5")}, {kDropIn, "[Timer]\nOnCalendar=\nOnCalendar=*:0/30\n"}},
         1800},
        {"a drop-in that adds a second calendar",
         {{kLib, Timer("*:0/5")}, {kDropIn, "[Timer]\nOnCalendar=*:0/30\n"}},
         300},
        {"a file that is no drop-in",
         {{kLib, Timer("*:0/5")},
          {"etc/systemd/system/orva-snapshot.timer.d/override.conf~",
           "[Timer]\nOnCalendar=\nOnCalendar=hourly\n"}},
         300},
        {"hourly", {{kLib, Timer("hourly")}}, 3600},
        {"minutely", {{kLib, Timer("minutely")}}, 60},
        {"minutes that do not divide the hour", {{kLib, Timer("*:0/7")}}, 300},
        {"another form", {{kLib, Timer("Mon *:0/10")}}, 300},
    };
    for (const TimerCase& c : cases) {
        // A new root for each row keeps one row's units and drop-ins out of the next.
        orva::testing::ScratchDir root;
        ASSERT_TRUE(root.ok());
        for (const auto& [path, content] : c.files) {
            const std::filesystem::path file = root / path;
            std::filesystem::create_directories(file.parent_path());
            ASSERT_TRUE(orva::testing::WriteFile(file, content)) << file;
        }
        // EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(SnapshotTimerPace(root.path()), c.pace) << c.what;
    }
}

}  // namespace
}  // namespace orva
