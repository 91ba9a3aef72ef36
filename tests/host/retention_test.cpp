/*
 * Checks which snapshots a retention policy keeps, which later timer run removes one, and whether
 * a run is due to take one. Small cases come from tables of UTC times, and those time strings
 * double as snapshot names. Two larger tests compare with a second computation instead: ModelKept
 * works the policy out again from strftime labels, and a loop replays the timer's runs to check
 * the forecast. The current time is passed in as an argument, so results do not hang on the
 * machine's clock. They do depend on the process's time zone, which the fixture sets.
 */
#include "snapshots/retention.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scratch.h"

namespace orva {
namespace {

// Periods are local: every case runs in Berlin, whose midnight is not
// UTC's and whose clocks change on 2026-03-29 (02:00 CET -> 03:00 CEST)
// and 2026-10-25 (03:00 CEST -> 02:00 CET).
class BerlinTime : public ::testing::Test {
private:
    // A member, so the zone is set before the test body runs and lasts as long as the fixture
    // object does.
    orva::testing::ScopedTimeZone zone_{"Europe/Berlin"};
};

// "YYYY-MM-DDTHH:MM" in UTC: the times around a clock change are only
// unambiguous in UTC.
time_t Utc(const std::string& text) {
    // Zeroed because the format has no seconds: strptime leaves that field alone, and timegm would
    // add whatever it held.
    std::tm tm{};
    // EXPECT rather than ASSERT, as a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M", &tm), nullptr) << text;
    // timegm reads the fields as UTC whatever the zone; mktime would read them as Berlin time and
    // shift every case by an hour or two.
    return timegm(&tm);
}

// The defaults make a plain {"time"} a scheduled, unmarked snapshot. The time also becomes the
// name, so times within one case have to differ.
struct Snap {
    std::string utc;
    bool scheduled = true;
    bool keep = false;
};

// Both lists are compared as vectors, so they must name the snapshots in the order the case lists
// them, not just hold the right ones.
struct RetentionCase {
    const char* what;
    std::vector<Snap> snapshots;
    RetentionPolicy policy;
    std::string now;
    std::vector<std::string> kept;
    std::vector<std::string> removed;
};

// The counts go into policy.keep by position, so their order here must match that of its fields;
// minAge is in seconds.
RetentionPolicy Counts(int hourly, int daily, int weekly, int monthly, int yearly,
                       time_t minAge = 0) {
    RetentionPolicy policy;
    policy.keep = {hourly, daily, weekly, monthly, yearly};
    policy.minAge = minAge;
    return policy;
}

TEST_F(BerlinTime, RetentionKeepsTheOldestOfTheLatestPeriods) {
    // In Berlin these two fall at 01:00 and 01:30, the same local hour as the 00:40 UTC snapshot
    // in the cases that use them. Both are older than it, so they would represent that hour if
    // they counted.
    const Snap byHand{"2020-01-01T00:00", false, false};
    const Snap marked{"2020-01-01T00:30", true, true};
    // Worked example, local midnight: 22:30 UTC is 23:30 on the 10th in Berlin, while 23:30 UTC is
    // already 00:30 on the 11th. With one day kept, the 11th is the latest and its oldest snapshot
    // is the 23:30 one; days cut in UTC would have kept 05:00. For the minimum age of 3600, at
    // 12:00 the 11:00 snapshot is exactly 3600 seconds old and goes, while the 11:01 one is 3540
    // and stays.
    const std::vector<RetentionCase> cases = {
        {"an empty share", {}, Counts(24, 7, 4, 12, 1), "2026-01-10T12:00", {}, {}},
        {"an hour's oldest snapshot represents it",
         {{"2026-01-10T09:00"}, {"2026-01-10T09:59"}, {"2026-01-10T10:00"}},
         Counts(2, 0, 0, 0, 0),
         "2026-01-10T12:00",
         {"2026-01-10T09:00", "2026-01-10T10:00"},
         {"2026-01-10T09:59"}},
        {"the latest hour only",
         {{"2026-01-10T09:00"}, {"2026-01-10T09:59"}, {"2026-01-10T10:00"}},
         Counts(1, 0, 0, 0, 0),
         "2026-01-10T12:00",
         {"2026-01-10T10:00"},
         {"2026-01-10T09:00", "2026-01-10T09:59"}},
        {"days end at local midnight, not at UTC's",
         {{"2026-01-10T22:30"}, {"2026-01-10T23:30"}, {"2026-01-11T05:00"}},
         Counts(0, 1, 0, 0, 0),
         "2026-01-11T12:00",
         {"2026-01-10T23:30"},
         {"2026-01-10T22:30", "2026-01-11T05:00"}},
        {"weeks start on Monday (2026-01-05)",
         {{"2026-01-04T11:00"}, {"2026-01-05T11:00"}, {"2026-01-06T11:00"}},
         Counts(0, 0, 1, 0, 0),
         "2026-01-07T12:00",
         {"2026-01-05T11:00"},
         {"2026-01-04T11:00", "2026-01-06T11:00"}},
        {"the Sunday closes the week before",
         {{"2026-01-04T11:00"}, {"2026-01-05T11:00"}, {"2026-01-06T11:00"}},
         Counts(0, 0, 2, 0, 0),
         "2026-01-07T12:00",
         {"2026-01-04T11:00", "2026-01-05T11:00"},
         {"2026-01-06T11:00"}},
        {"a week runs across the new year",
         {{"2026-12-28T11:00"}, {"2026-12-31T11:00"}, {"2027-01-01T11:00"}},
         Counts(0, 0, 1, 0, 0),
         "2027-01-02T12:00",
         {"2026-12-28T11:00"},
         {"2026-12-31T11:00", "2027-01-01T11:00"}},
        {"months and years",
         {{"2025-12-31T22:30"}, {"2025-12-31T23:30"}, {"2026-01-20T10:00"}, {"2026-02-01T10:00"}},
         Counts(0, 0, 0, 2, 1),
         "2026-02-02T12:00",
         {"2025-12-31T23:30", "2026-02-01T10:00"},
         {"2025-12-31T22:30", "2026-01-20T10:00"}},
        {"the hour skipped in spring: local 01:30, 03:00, 03:30",
         {{"2026-03-29T00:30"}, {"2026-03-29T01:00"}, {"2026-03-29T01:30"}},
         Counts(2, 0, 0, 0, 0),
         "2026-03-29T06:00",
         {"2026-03-29T00:30", "2026-03-29T01:00"},
         {"2026-03-29T01:30"}},
        {"the hour repeated in autumn is one period: 02:10 CEST, 02:10 CET, 03:10",
         {{"2026-10-25T00:10"}, {"2026-10-25T01:10"}, {"2026-10-25T02:10"}},
         Counts(2, 0, 0, 0, 0),
         "2026-10-25T06:00",
         {"2026-10-25T00:10", "2026-10-25T02:10"},
         {"2026-10-25T01:10"}},
        {"the day of the change is one day",
         {{"2026-10-24T22:30"}, {"2026-10-25T22:30"}, {"2026-10-25T23:30"}},
         Counts(0, 2, 0, 0, 0),
         "2026-10-26T06:00",
         {"2026-10-24T22:30", "2026-10-25T23:30"},
         {"2026-10-25T22:30"}},
        {"gaps: the latest periods that hold a snapshot",
         {{"2026-01-01T10:00"}, {"2026-01-05T10:00"}, {"2026-01-10T10:00"}, {"2026-01-11T10:00"}},
         Counts(0, 3, 0, 0, 0),
         "2026-01-20T10:00",
         {"2026-01-05T10:00", "2026-01-10T10:00", "2026-01-11T10:00"},
         {"2026-01-01T10:00"}},
        {"every count 0 keeps none the schedule took",
         {byHand, {"2026-01-10T09:00"}, {"2026-01-10T10:00"}},
         Counts(0, 0, 0, 0, 0),
         "2026-01-10T12:00",
         {byHand.utc},
         {"2026-01-10T09:00", "2026-01-10T10:00"}},
        {"younger than the minimum age stays; exactly that age does not",
         {{"2026-01-10T09:00"}, {"2026-01-10T11:00"}, {"2026-01-10T11:01"}},
         Counts(0, 0, 0, 0, 0, 3600),
         "2026-01-10T12:00",
         {"2026-01-10T11:01"},
         {"2026-01-10T09:00", "2026-01-10T11:00"}},
        {"after the clock stepped back, a snapshot from the future stays",
         {{"2026-01-10T09:00"}, {"2026-01-10T13:00"}},
         Counts(0, 0, 0, 0, 0, 60),
         "2026-01-10T12:00",
         {"2026-01-10T13:00"},
         {"2026-01-10T09:00"}},
        {"one dated after now (the clock went back) stays, and neither represents nor fills "
         "a period",
         {{"2026-01-10T09:00"}, {"2026-01-10T10:00"}, {"2026-01-10T13:00"}, {"2026-01-11T09:00"}},
         Counts(2, 1, 0, 0, 0),
         "2026-01-10T12:00",
         {"2026-01-10T09:00", "2026-01-10T10:00", "2026-01-10T13:00", "2026-01-11T09:00"},
         {}},
        {"by hand and marked keep stay, and neither represents a period",
         {byHand, marked, {"2020-01-01T00:40"}, {"2020-01-01T01:10"}},
         Counts(1, 0, 0, 0, 0),
         "2026-01-10T12:00",
         {byHand.utc, marked.utc, "2020-01-01T01:10"},
         {"2020-01-01T00:40"}},
        {"a kept one does not take a period's place",
         {marked, {"2020-01-01T00:40"}, {"2020-01-01T01:10"}},
         Counts(2, 0, 0, 0, 0),
         "2026-01-10T12:00",
         {marked.utc, "2020-01-01T00:40", "2020-01-01T01:10"},
         {}},
        {"each kind counts its own periods",
         {{"2026-01-09T09:00"},
          {"2026-01-09T15:00"},
          {"2026-01-10T08:00"},
          {"2026-01-10T09:00"},
          {"2026-01-10T09:30"},
          {"2026-01-10T10:00"}},
         Counts(2, 2, 0, 0, 0),
         "2026-01-10T12:00",
         {"2026-01-09T09:00", "2026-01-10T08:00", "2026-01-10T09:00", "2026-01-10T10:00"},
         {"2026-01-09T15:00", "2026-01-10T09:30"}},
    };
    for (const RetentionCase& c : cases) {
        std::vector<RetentionSnapshot> snapshots;
        for (const Snap& s : c.snapshots) {
            // Naming a snapshot by its time lets the expected lists be written as times, and a
            // failure then prints times too.
            snapshots.push_back({s.utc, Utc(s.utc), s.scheduled, s.keep});
        }
        RetentionDecision decision = DecideRetention(snapshots, c.policy, Utc(c.now));
        EXPECT_EQ(decision.kept, c.kept) << c.what;
        EXPECT_EQ(decision.removed, c.removed) << c.what;
    }
}

// The policy in its own words, by another road: periods named by
// strftime (ISO weeks, which start on Monday), the latest N names that
// hold a scheduled snapshot, the oldest snapshot under each name.
std::vector<std::string> ModelKept(const std::vector<RetentionSnapshot>& snapshots,
                                   const RetentionPolicy& policy, time_t now) {
    // Each format runs from the largest unit to the smallest with padded numbers, so sorting
    // labels as text sorts them by time. %V needs %G, the ISO week's own year: 2027-01-01 lies in
    // 2026-W53, and %Y would split that week in two. The repeated autumn hour gets one label,
    // hence one period. Snapshots must not be dated after `now`, since the labelling below does
    // not look at it.
    const std::pair<const char*, int> kinds[] = {{"%Y-%m-%d %H", policy.keep.hourly},
                                                 {"%Y-%m-%d", policy.keep.daily},
                                                 {"%G-W%V", policy.keep.weekly},
                                                 {"%Y-%m", policy.keep.monthly},
                                                 {"%Y", policy.keep.yearly}};
    std::set<std::string> kept;
    for (const auto& [format, count] : kinds) {
        std::map<std::string, const RetentionSnapshot*> oldest;
        for (const RetentionSnapshot& s : snapshots) {
            // Skipped before labelling, so these never stand for a period or use up a count; the
            // last loop keeps them regardless.
            if (!s.scheduled || s.keep) continue;
            std::tm tm{};
            localtime_r(&s.created, &tm);
            char label[32];
            strftime(label, sizeof label, format, &tm);
            // operator[] puts a null pointer under a new label, so null means the first snapshot
            // seen there. The reference lets the next line replace the entry in place, and on
            // equal times the earlier-listed one stays.
            const RetentionSnapshot*& first = oldest[label];
            if (first == nullptr || s.created < first->created) first = &s;
        }
        // Walks from the latest label back. Periods without a snapshot have no entry, so gaps cost
        // nothing, and a count of 0 ends the loop before its first step.
        int left = count;
        for (auto it = oldest.rbegin(); it != oldest.rend() && left-- > 0; ++it) {
            kept.insert(it->second->name);
        }
    }
    // Goes through the input again instead of the set, which is sorted by name, so that the result
    // has the input's order and can be compared as a vector. Names must be unique, as the set
    // knows snapshots by name alone.
    std::vector<std::string> result;
    for (const RetentionSnapshot& s : snapshots) {
        if (!s.scheduled || s.keep || now - s.created < policy.minAge || kept.count(s.name)) {
            result.push_back(s.name);
        }
    }
    return result;
}

// A year of hourly snapshots across both clock changes, with a week's
// gap, a few taken by hand and a few marked keep.
TEST_F(BerlinTime, AYearOfHourlySnapshotsKeepsWhatThePolicySays) {
    // 8760 hours less a gap of 168 give 8592 snapshots. The last is at 23:02 UTC on 31 December,
    // 00:02 on 1 January 2027 in Berlin, so the first policy's two years are both present.
    std::vector<RetentionSnapshot> snapshots;
    const time_t start = Utc("2026-01-01T00:00");
    for (int hour = 0; hour < 365 * 24; ++hour) {
        if (hour >= 200 * 24 && hour < 207 * 24) continue;  // the machine was off
        // Shifts the minute between 0 and 6, so creation times are not all on the full hour.
        const time_t when = start + hour * 3600 + (hour % 7) * 60;
        // The two remainders pick hours 3, 503, 1003 and so on as taken by hand, and 5, 706, 1407
        // and so on as marked keep.
        snapshots.push_back({"s" + std::to_string(hour), when, hour % 500 != 3, hour % 701 == 5});
    }
    const time_t now = start + 365 * 24 * 3600;
    // One policy mixes all five kinds with a minimum age, one uses days alone, and one leaves zero
    // counts between others.
    for (const RetentionPolicy& policy :
         {Counts(24, 7, 4, 12, 2, 6 * 3600), Counts(0, 30, 0, 0, 0), Counts(48, 0, 10, 3, 0)}) {
        const RetentionDecision decision = DecideRetention(snapshots, policy, now);
        EXPECT_EQ(decision.kept, ModelKept(snapshots, policy, now));
        // The model lists just what is kept; the sum checks that the others are reported as
        // removed and not dropped from both lists.
        EXPECT_EQ(decision.kept.size() + decision.removed.size(), snapshots.size());
    }
}

TEST_F(BerlinTime, ForecastSaysWhichRunRemovesEach) {
    // The last two must be missing from the forecast: neither a snapshot taken by hand nor one
    // marked keep is ever removed by a run.
    const std::vector<RetentionSnapshot> snapshots = {
        {"a", Utc("2026-01-10T10:00"), true, false},
        {"b", Utc("2026-01-10T11:00"), true, false},
        {"by-hand", Utc("2026-01-10T09:00"), false, false},
        {"kept", Utc("2026-01-10T09:30"), true, true}};
    // With two hours kept, the 12:00 run takes its own snapshot, leaving hours 12 and 11, so "a"
    // goes. The 13:00 run does the same to "b".
    const RetentionPolicy policy = Counts(2, 0, 0, 0, 0);
    const time_t now = Utc("2026-01-10T11:32");
    // The timer runs at minute 0, 5, 10, ...: each hour's run at minute 0
    // takes one, and the third-latest hour goes.
    EXPECT_EQ(ForecastRemovals(snapshots, policy, 3600, 300, now, now + 86400),
              (std::map<std::string, time_t>{{"a", Utc("2026-01-10T12:00")},
                                             {"b", Utc("2026-01-10T13:00")}}));
    // The look-ahead ends at 12:55, before the 13:00 run, so "b" gets no entry.
    EXPECT_EQ(ForecastRemovals(snapshots, policy, 3600, 300, now, Utc("2026-01-10T12:55")),
              (std::map<std::string, time_t>{{"a", Utc("2026-01-10T12:00")}}));
}

// `interval` is the schedule's slot length and `pace` the time between timer runs, both in
// seconds. Either may be the longer: a 60-second interval at a pace of 300 can take a snapshot no
// more often than every 300 seconds.
struct RunsCase {
    const char* what;
    time_t interval;
    time_t pace;
    time_t late;  // seconds after its time the timer starts each run
    RetentionPolicy policy;
    std::string now;
    int days;  // looked ahead
};

// The forecast against the runs themselves: every run of the timer from
// three days before `now` on, each taking what is due and removing what
// the retention drops, as `orva snapshot auto` does. For each snapshot
// there at `now`, the time told is that of the run that removes it.
TEST_F(BerlinTime, ForecastTellsTheRunThatRemovesEach) {
    const std::vector<RunsCase> cases = {
        {"hourly, the listing's time between runs", 3600, 300, 0, Counts(3, 2, 0, 0, 0),
         "2026-01-10T11:44:36", 4},
        {"every minute, taken at the timer's pace, started late", 60, 300, 37,
         Counts(2, 2, 1, 0, 0, 1800), "2026-01-10T11:44:36", 9},
        {"daily, across the autumn change", 86400, 300, 37, Counts(0, 3, 2, 1, 0, 86400),
         "2026-10-20T09:00:10", 40},
        {"every minute, listed between a run's time and its late start", 60, 300, 37,
         Counts(2, 2, 1, 0, 0, 1800), "2026-01-10T11:45:10", 2},
        {"every 45 minutes, across the spring change", 2700, 300, 0, Counts(4, 1, 0, 0, 0, 7200),
         "2026-03-28T22:10", 3},
        {"a timer changed to run hourly", 1800, 3600, 0, Counts(2, 1, 0, 0, 0),
         "2026-01-10T11:44:36", 3},
    };
    for (const RunsCase& c : cases) {
        // Utc reads up to the minute, which is the first 16 characters; seconds, where given,
        // start at position 17 and are added here. The length check matters because substr(17)
        // throws on a 16-character string.
        const time_t now =
            Utc(c.now.substr(0, 16)) + (c.now.size() > 16 ? std::stoi(c.now.substr(17)) : 0);
        // Runs at minute 0, 5, 10, ... in Berlin, which is whole hours off UTC.
        time_t calendar = (now - 3 * 86400) / c.pace * c.pace;
        // The three days of runs before `now` fill the timeline with what the policy would have
        // left by then. `atNow` staying empty also marks that `now` has not been reached.
        std::vector<RetentionSnapshot> timeline;
        std::vector<RetentionSnapshot> atNow;
        std::map<std::string, time_t> removed;
        for (; calendar <= now + c.days * 86400; calendar += c.pace) {
            // Snapshots are dated by the late start, while removals are recorded under the timer's
            // own time. Listed at 11:45:10 with 37 seconds' delay, the 11:45:00 run is still to
            // come, as it starts at 11:45:37.
            const time_t run = calendar + c.late;
            // Entered once, at the first run not before `now`, because the block fills `atNow`. It
            // comes before that run takes its snapshot, which a listing at `now` could not show.
            if (atNow.empty() && run >= now) {
                // Besides what the runs took: one by hand, one marked keep,
                // and one from a run while the clock was two hours ahead.
                timeline.push_back({"by-hand", now - 7200, false, false});
                timeline.push_back({"kept", now - 86400 + c.late, true, true});
                // Dated after the first runs that follow, and then passed by later ones, so the
                // replay covers it both as a future snapshot and as an ordinary one.
                timeline.push_back({"ahead", now / c.pace * c.pace + 7200 + c.late, true, false});
                atNow = timeline;
            }
            // Taking comes before removing: the new snapshot already fills its period when the
            // retention decides, and may push an older one out in the same run.
            if (SnapshotDue(timeline, c.interval, run)) {
                timeline.push_back({"run " + std::to_string(run), run, true, false});
            }
            const RetentionDecision decision = DecideRetention(timeline, c.policy, run);
            for (const std::string& name : decision.removed) {
                // Removals before `now` belong to the warm-up and are not recorded.
                if (!atNow.empty()) removed.emplace(name, calendar);
                // Takes out one element per name, which is enough because run names carry their
                // distinct start times.
                timeline.erase(
                    std::find_if(timeline.begin(), timeline.end(),
                                 [&](const RetentionSnapshot& s) { return s.name == name; }));
            }
        }
        // Drops snapshots taken after `now`, which the forecast is not given, and leaves without
        // an entry those that outlast the replay.
        std::map<std::string, time_t> expected;
        for (const RetentionSnapshot& s : atNow) {
            if (removed.count(s.name)) expected.emplace(s.name, removed[s.name]);
        }
        // Two empty maps would compare equal and prove nothing, so a case has to see at least two
        // removals.
        ASSERT_GT(expected.size(), 1u) << c.what;
        // The loop leaves `calendar` one pace past the last replayed run; stepping back makes the
        // forecast look exactly as far ahead as the replay went.
        EXPECT_EQ(ForecastRemovals(atNow, c.policy, c.interval, c.pace, now, calendar - c.pace),
                  expected)
            << c.what;
    }
}

struct DueCase {
    const char* what;
    std::vector<Snap> snapshots;
    time_t interval;
    std::string now;
    bool due;
};

TEST_F(BerlinTime, DueWhenTheScheduleTookNoneInTheCurrentSlot) {
    // Slots follow the clock, not the time passed: 09:05 to 10:01 is 56 minutes yet due, 10:05 to
    // 10:59 is 54 minutes in one slot and not due. In the daily cases 23:30 UTC is 00:30 on the
    // 11th in Berlin, so 22:00 UTC on the 11th (23:00 local) is the same day, and 23:10 UTC (00:10
    // on the 12th) is the next.
    const std::vector<DueCase> cases = {
        {"nothing taken yet", {}, 3600, "2026-01-10T10:00", true},
        {"a new hour, though less than an hour passed",
         {{"2026-01-10T09:05"}},
         3600,
         "2026-01-10T10:01",
         true},
        {"already taken this hour", {{"2026-01-10T10:05"}}, 3600, "2026-01-10T10:59", false},
        {"one by hand does not count",
         {{"2026-01-10T10:05", false}},
         3600,
         "2026-01-10T10:30",
         true},
        {"one from the future does not count",
         {{"2026-01-10T11:05"}},
         3600,
         "2026-01-10T10:30",
         true},
        {"a daily slot is the local day: same day",
         {{"2026-01-10T23:30"}},
         86400,
         "2026-01-11T22:00",
         false},
        {"a daily slot is the local day: the next one",
         {{"2026-01-10T23:30"}},
         86400,
         "2026-01-11T23:10",
         true},
    };
    for (const DueCase& c : cases) {
        std::vector<RetentionSnapshot> snapshots;
        for (const Snap& s : c.snapshots) {
            snapshots.push_back({s.utc, Utc(s.utc), s.scheduled, s.keep});
        }
        EXPECT_EQ(SnapshotDue(snapshots, c.interval, Utc(c.now)), c.due) << c.what;
    }
}

}  // namespace
}  // namespace orva
