// What `orva snapshot auto` does for every share with a "schedule": takes
// the snapshot that is due (named from its time, marked scheduled) and
// removes the scheduled snapshots the retention no longer keeps, with
// their attributes (snapshots/retention.h decides both).
//
// Runs never overlap: a run holds an exclusive flock(2) on
// <state_dir>/snapshot-schedule.lock and a second one waits for it, then
// sees what the first took and does not take it again.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "config/config.h"

namespace orva {

struct ScheduleRun {
    std::vector<std::string> done;      // "took SHARE NAME", "removed SHARE NAME"
    std::vector<std::string> failures;  // one line each: "share SHARE: WHAT"
};

// With `dryRun`, changes nothing and reports what it would do
// ("would take ...", "would remove ...").
ScheduleRun RunSchedule(const Config& config, time_t now, bool dryRun);

// Reads "YYYY-MM-DDTHH:MM:SS", local time, or the same with "Z" for UTC.
bool ParseScheduleTime(const std::string& text, time_t& when);

}  // namespace orva
