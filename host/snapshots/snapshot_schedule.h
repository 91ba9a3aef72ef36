// What `orva snapshot auto` does for every share with a "schedule": takes
// the snapshot that is due (named from its time, marked scheduled) and
// removes the scheduled snapshots the retention no longer keeps, with
// their attributes (snapshots/retention.h decides both).
//
// Runs never overlap: a run holds an exclusive flock(2) on
// <state_dir>/snapshot-schedule.lock and a second one waits for it, then
// sees what the first took and does not take it again (or, asked not to
// wait, tells that a run is under way).
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "snapshots/snapshot_admin.h"

namespace orva {

struct ScheduleRun {
    std::vector<std::string> done;      // "took SHARE NAME", "removed SHARE NAME"
    std::vector<std::string> failures;  // one line each: "share SHARE: WHAT"
    // One line each, the run ending well all the same: a scheduled
    // snapshot dated after the run's time (the clock went back), which
    // the run leaves alone (snapshots/retention.h).
    std::vector<std::string> warnings;
    // Another run held the lock and this one, told not to wait, did nothing.
    bool underWay = false;
};

// With `dryRun`, changes nothing and reports what it would do
// ("would take ...", "would remove ..."). Without `waitForRun`, a run
// under way is not waited for (a `directory` share's copy can take
// hours): the answer is then `underWay` and nothing else.
ScheduleRun RunSchedule(const Config& config, time_t now, bool dryRun, bool waitForRun = true);

// What the last run did for one share, recorded by every run that is not
// a dry run in <state_dir>/snapshot-schedule.json.
struct ScheduleRecord {
    std::string ran;                    // the time it ran for, "YYYY-MM-DDTHH:MM:SSZ"
    std::vector<std::string> failures;  // empty: it ended well
    std::vector<std::string> took;      // the snapshots it took (none in a record
    std::vector<std::string> removed;   // written before these were kept) and removed
    std::string good;                   // the time of the last run that ended well; empty: none
};

// False when no run was recorded for the share (or the record is
// unreadable: it only informs, nothing depends on it).
bool LastScheduleRun(const std::string& stateDir, const std::string& share, ScheduleRecord& record);

// When each snapshot of the share will be removed if its schedule runs as
// configured from `now` on, started every `pace` seconds on the clock
// (snapshots/snapshot_timer.h), looked at up to a year ahead; a snapshot
// missing from the answer stays longer, or for ever.
std::map<std::string, time_t> ScheduledRemovals(const ShareEntry& share,
                                                const std::vector<SnapshotInfo>& snapshots,
                                                time_t now, time_t pace);

// Reads "YYYY-MM-DDTHH:MM:SS", local time, or the same with "Z" for UTC.
bool ParseScheduleTime(const std::string& text, time_t& when);

}  // namespace orva
