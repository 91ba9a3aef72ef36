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

}  // namespace

std::map<std::string, time_t> ForecastRemovals(std::vector<RetentionSnapshot> snapshots,
                                               const RetentionPolicy& policy, time_t interval,
                                               time_t now, time_t until) {
    std::map<std::string, time_t> removals;
    if (interval <= 0) return removals;
    // The first run is the next one, which the timer starts within minutes:
    // taken as `now`.
    time_t when = now;
    for (int run = 0; run < 10000; ++run, when += interval) {
        if (when > until) break;
        if (SnapshotDue(snapshots, interval, when)) {
            // No snapshot's name holds a '/': these never meet a real one.
            snapshots.push_back({"/" + std::to_string(run), when, true, false});
        }
        const RetentionDecision decision = DecideRetention(snapshots, policy, when);
        if (decision.removed.empty()) continue;
        const std::set<std::string> removed(decision.removed.begin(), decision.removed.end());
        for (const std::string& name : decision.removed) {
            if (name[0] != '/') removals.emplace(name, when);
        }
        snapshots.erase(
            std::remove_if(snapshots.begin(), snapshots.end(),
                           [&](const RetentionSnapshot& s) { return removed.count(s.name) != 0; }),
            snapshots.end());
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
