// Which snapshots a share's schedule keeps, and whether it is due to take
// one: pure decisions over names and times, so that `orva snapshot auto`
// and its dry run ask the same questions and the rule can be checked
// without a volume.
//
// The rule, in the server's local time zone (localtime_r, so TZ applies):
// the snapshots the schedule took fall into hourly, daily, weekly (weeks
// start on Monday), monthly and yearly periods; the oldest snapshot of a
// period represents it, and the latest N periods of each kind that hold
// one keep their representative. Everything younger than the minimum age
// stays too. Snapshots taken by hand, or marked keep, are never removed,
// and they neither represent nor fill a period; nor does a scheduled one
// dated after `now` (taken with the clock ahead, before it went back),
// which stays untouched until the clock is past it, so that it does not
// stand for the latest period of every kind in the place of real ones.
//
// A period is a span of wall-clock time: in the hour repeated when DST
// ends, both real hours are one hourly period.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace orva {

struct RetentionSnapshot {
    std::string name;
    time_t created = 0;
    bool scheduled = false;  // taken by the schedule, not by hand
    bool keep = false;       // marked to keep (`orva snapshot set --keep`)
};

// How many periods of each kind keep their snapshot; 0 keeps none by that
// kind.
struct RetentionCounts {
    int hourly = 0;
    int daily = 0;
    int weekly = 0;
    int monthly = 0;
    int yearly = 0;
};

struct RetentionPolicy {
    RetentionCounts keep;
    time_t minAge = 0;  // seconds; younger snapshots always stay
};

struct RetentionDecision {
    std::vector<std::string> kept;     // in the order given
    std::vector<std::string> removed;  // in the order given
};

RetentionDecision DecideRetention(const std::vector<RetentionSnapshot>& snapshots,
                                  const RetentionPolicy& policy, time_t now);

// Whether the schedule should take a snapshot at `now`: when none of the
// snapshots it took falls into the current slot of `interval` seconds.
// Slots are counted in local wall-clock time from 1970-01-01 00:00, so an
// hourly schedule takes one per local hour and a daily one per local day,
// whenever in the slot the timer happens to run. Snapshots from after
// `now` (the clock stepped back) do not count: the timeline goes on.
bool SnapshotDue(const std::vector<RetentionSnapshot>& snapshots, time_t interval, time_t now);

// When each of `snapshots` will be removed, the schedule taking one per
// slot of `interval` seconds and its timer running every `pace` seconds
// on the local clock (at minute 0, 5, 10, ... of each hour for five
// minutes; the first run the latest that may still be to come): the time
// of the run that removes it. The timer starts a run up to a minute after
// that time, never before, so a snapshot is not gone before the time told. Looks up
// to `until`, at the runs that can change something alone (the ones that
// take a local hour's first snapshot, or where one comes of age), so that
// a year ahead is a year of hours, not of runs; a snapshot missing from
// the answer stays at least that long (or for ever: taken by hand, or
// kept).
std::map<std::string, time_t> ForecastRemovals(std::vector<RetentionSnapshot> snapshots,
                                               const RetentionPolicy& policy, time_t interval,
                                               time_t pace, time_t now, time_t until);

}  // namespace orva
