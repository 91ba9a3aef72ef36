#include "snapshots/retention.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace orva {
namespace {

// A period's key: (year, month, day, hour) in local time, with the fields
// a kind does not use set to 0, so keys of one kind sort by time.
using PeriodKey = std::tuple<int, int, int, int>;

std::tm Local(time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return tm;
}

// The local date of the Monday that starts the week holding `tm`.
PeriodKey WeekOf(const std::tm& tm) {
    std::tm monday{};
    monday.tm_year = tm.tm_year;
    monday.tm_mon = tm.tm_mon;
    monday.tm_mday = tm.tm_mday - (tm.tm_wday + 6) % 7;
    monday.tm_hour = 12;  // midday: no DST change moves it to another date
    monday.tm_isdst = -1;
    mktime(&monday);
    return {monday.tm_year, monday.tm_mon, monday.tm_mday, 0};
}

enum class Kind { kHourly, kDaily, kWeekly, kMonthly, kYearly };

PeriodKey KeyOf(Kind kind, const std::tm& tm) {
    switch (kind) {
        case Kind::kHourly: return {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour};
        case Kind::kDaily: return {tm.tm_year, tm.tm_mon, tm.tm_mday, 0};
        case Kind::kWeekly: return WeekOf(tm);
        case Kind::kMonthly: return {tm.tm_year, tm.tm_mon, 0, 0};
        case Kind::kYearly: return {tm.tm_year, 0, 0, 0};
    }
    return {};
}

// Whether `a` is older than `b`; the name breaks a tie so the choice does
// not depend on the order given.
bool Older(const RetentionSnapshot& a, const RetentionSnapshot& b) {
    return a.created != b.created ? a.created < b.created : a.name < b.name;
}

}  // namespace

RetentionDecision DecideRetention(const std::vector<RetentionSnapshot>& snapshots,
                                  const RetentionPolicy& policy, time_t now) {
    std::set<size_t> keep;
    std::vector<std::pair<size_t, std::tm>> timeline;
    for (size_t i = 0; i < snapshots.size(); ++i) {
        const RetentionSnapshot& s = snapshots[i];
        if (!s.scheduled) {
            keep.insert(i);
            continue;
        }
        const bool future = s.created > now;
        if (s.keep || future || now - s.created < policy.minAge) keep.insert(i);
        if (!s.keep && !future) timeline.emplace_back(i, Local(s.created));
    }
    const std::pair<Kind, int> kinds[] = {{Kind::kHourly, policy.keep.hourly},
                                          {Kind::kDaily, policy.keep.daily},
                                          {Kind::kWeekly, policy.keep.weekly},
                                          {Kind::kMonthly, policy.keep.monthly},
                                          {Kind::kYearly, policy.keep.yearly}};
    for (const auto& [kind, count] : kinds) {
        if (count <= 0) continue;
        std::map<PeriodKey, size_t> representative;
        for (const auto& [index, tm] : timeline) {
            auto [it, added] = representative.emplace(KeyOf(kind, tm), index);
            if (!added && Older(snapshots[index], snapshots[it->second])) it->second = index;
        }
        int left = count;
        for (auto it = representative.rbegin(); it != representative.rend() && left > 0;
             ++it, --left) {
            keep.insert(it->second);
        }
    }
    RetentionDecision decision;
    for (size_t i = 0; i < snapshots.size(); ++i) {
        (keep.count(i) ? decision.kept : decision.removed).push_back(snapshots[i].name);
    }
    return decision;
}

namespace {

// Seconds since 1970-01-01 00:00 as the local wall clock reads them.
long long LocalSeconds(time_t when) {
    std::tm tm = Local(when);
    return static_cast<long long>(when) + tm.tm_gmtoff;
}

long long SlotOf(time_t when, time_t interval) {
    long long local = LocalSeconds(when);
    long long slot = local / interval;
    return (local % interval < 0) ? slot - 1 : slot;
}

// Where the timer's runs fall, `pace` seconds apart on the local clock
// (minute 0, 5, 10, ... for five minutes): the past one at or before
// `when`, and the seconds from there to `when`.
long long PastRun(time_t when, time_t pace) {
    const long long past = LocalSeconds(when) % pace;
    return past < 0 ? past + pace : past;
}

time_t RunAtOrBefore(time_t when, time_t pace) { return when - PastRun(when, pace); }

time_t RunAtOrAfter(time_t when, time_t pace) {
    const long long past = PastRun(when, pace);
    return past == 0 ? when : when + (pace - past);
}

long long LocalHour(time_t when) {
    const long long local = LocalSeconds(when);
    return local / 3600 - (local % 3600 < 0 ? 1 : 0);
}

}  // namespace

std::map<std::string, time_t> ForecastRemovals(std::vector<RetentionSnapshot> snapshots,
                                               const RetentionPolicy& policy, time_t interval,
                                               time_t pace, time_t now, time_t until) {
    std::map<std::string, time_t> removals;
    if (interval <= 0 || pace <= 0) return removals;
    std::set<std::string> pending;  // the ones the schedule may still remove
    std::set<long long> slotsHeld;  // the `interval` slots a run sees a snapshot in
    std::set<long long> hoursHeld;  // the local hours a snapshot stands in
    std::multimap<time_t, RetentionSnapshot> ahead;  // dated after `now`: counted when reached
    std::set<time_t> changes;                        // runs where one comes of age
    const auto count = [&](const RetentionSnapshot& s) {
        slotsHeld.insert(SlotOf(s.created, interval));
        if (!s.keep) hoursHeld.insert(LocalHour(s.created));
        if (policy.minAge > 0) changes.insert(RunAtOrAfter(s.created + policy.minAge, pace));
    };
    for (RetentionSnapshot& s : snapshots) {
        if (!s.scheduled) continue;
        // The timer starts each run up to a minute after its time, by the
        // same few seconds every time: a snapshot's age counts from the
        // time of the run that took it, as the runs' own clock sees it.
        s.created = RunAtOrBefore(s.created, pace);
        if (!s.keep) pending.insert(s.name);
        if (s.created > now) {
            ahead.emplace(s.created, s);
        } else {
            count(s);
        }
    }
    // Only runs that can change a decision are looked at: the first, which
    // finds the snapshots as they are; one that takes the first snapshot
    // of a local hour (a later one in the hour is no period's oldest, so it
    // keeps or displaces nothing but itself, and is left out); one where a
    // snapshot comes of age; one the clock reaches a snapshot from ahead.
    // The timer's latest run may still be to come: systemd starts a run up
    // to its AccuracySec= (one minute, which the timer keeps) late.
    constexpr time_t kTimerAccuracy = 60;
    time_t when = RunAtOrAfter(now - kTimerAccuracy, pace);
    bool changed = true;
    for (int run = 0; when <= until && !pending.empty(); ++run) {
        while (!ahead.empty() && ahead.begin()->first <= when) {
            count(ahead.begin()->second);
            ahead.erase(ahead.begin());
            changed = true;
        }
        while (!changes.empty() && *changes.begin() <= when) {
            changes.erase(changes.begin());
            changed = true;
        }
        const long long slot = SlotOf(when, interval);
        if (slotsHeld.insert(slot).second && hoursHeld.insert(LocalHour(when)).second) {
            // No snapshot's name holds a '/': these never meet a real one.
            const RetentionSnapshot taken{"/" + std::to_string(run), when, true, false};
            snapshots.push_back(taken);
            count(taken);
            changed = true;
        }
        if (changed) {
            const RetentionDecision decision = DecideRetention(snapshots, policy, when);
            const std::set<std::string> removed(decision.removed.begin(), decision.removed.end());
            for (const std::string& name : decision.removed) {
                if (pending.erase(name) != 0) removals.emplace(name, when);
            }
            snapshots.erase(std::remove_if(snapshots.begin(), snapshots.end(),
                                           [&](const RetentionSnapshot& s) {
                                               return removed.count(s.name) != 0;
                                           }),
                            snapshots.end());
            changed = false;
        }
        // The next run that can change anything: the first in the next slot,
        // where a snapshot comes of age, or where one from ahead is reached.
        const long long nextSlot = (slot + 1) * static_cast<long long>(interval);
        time_t next = RunAtOrAfter(when + (nextSlot - LocalSeconds(when)), pace);
        if (!changes.empty()) next = std::min(next, *changes.begin());
        if (!ahead.empty()) next = std::min(next, RunAtOrAfter(ahead.begin()->first, pace));
        when = next;
    }
    return removals;
}

bool SnapshotDue(const std::vector<RetentionSnapshot>& snapshots, time_t interval, time_t now) {
    if (interval <= 0) return false;
    const long long current = SlotOf(now, interval);
    return std::none_of(snapshots.begin(), snapshots.end(), [&](const RetentionSnapshot& s) {
        return s.scheduled && s.created <= now && SlotOf(s.created, interval) == current;
    });
}

}  // namespace orva
