/*
 * Carries out the shares' snapshot schedules and keeps a JSON record of how each run ended.
 * RunSchedule takes the lock before it loads the records, lets RunShare list, take and remove for
 * each enabled share, then turns the lines RunShare added to the common ScheduleRun into that
 * share's record and writes the whole set back at the end. LastScheduleRun reads the same file
 * without the lock. ScheduledRemovals forecasts from the same Timeline and PolicyOf a real run
 * uses, so both judge the same input.
 */
#include "snapshots/snapshot_schedule.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>

#include <json/json.h>

#include "base/unique_fd.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/text.h"
#include "snapshots/retention.h"
#include "snapshots/snapshot_admin.h"

namespace orva {
namespace {

// Only a text for the snapshot's description: what makes a snapshot the schedule's own is its
// `scheduled` attribute.
constexpr char kScheduledDesc[] = "taken by the schedule";

// A stored creation time, "YYYY-MM-DDTHH:MM:SSZ"; false when it is none.
bool CreatedTime(const std::string& text, time_t& when) {
    // Zeroed because strptime sets only the fields its format names. The "Z" is matched as a plain
    // letter; it is timegm below that reads the fields as UTC.
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (end == nullptr || *end != '\0') return false;
    when = timegm(&tm);
    return true;
}

RetentionPolicy PolicyOf(const SnapshotSchedule& schedule) {
    RetentionPolicy policy;
    // The position in `keep` carries the meaning, from the shortest period to the longest, so the
    // order must match what the retention code expects.
    policy.keep = {static_cast<int>(schedule.hourly), static_cast<int>(schedule.daily),
                   static_cast<int>(schedule.weekly), static_cast<int>(schedule.monthly),
                   static_cast<int>(schedule.yearly)};
    policy.minAge = static_cast<time_t>(schedule.minAgeSeconds);
    return policy;
}

// Without `wait`, a lock another run holds is not waited for: true with
// `fd` left invalid.
bool TakeLock(const std::string& stateDir, bool wait, UniqueFd& fd, std::string& error) {
    if (mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + stateDir + ": " + std::strerror(errno);
        return false;
    }
    const std::string path = stateDir + "/snapshot-schedule.lock";
    // The lock belongs to this open descriptor, so it lasts until the caller's `fd` is closed. The
    // file itself stays in place between runs.
    fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    while (flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        // Arises only with LOCK_NB. Resetting `fd` lets the caller tell "held by another run"
        // (true, invalid) from "locked" (true, valid) and from an error (false). An interrupted
        // wait goes round the loop again.
        if (errno == EWOULDBLOCK) {
            fd.reset();
            return true;
        }
        if (errno != EINTR) {
            error = "cannot lock " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

std::vector<RetentionSnapshot> Timeline(const std::vector<SnapshotInfo>& snapshots) {
    std::vector<RetentionSnapshot> timeline;
    for (const SnapshotInfo& snapshot : snapshots) {
        RetentionSnapshot entry{snapshot.name, 0, snapshot.attributes.scheduled,
                                snapshot.attributes.keep};
        // Without a creation time the schedule cannot place it: it stays,
        // as one taken by hand does.
        if (!CreatedTime(snapshot.attributes.created, entry.created)) entry.scheduled = false;
        timeline.push_back(entry);
    }
    return timeline;
}

std::string RecordPath(const std::string& stateDir) { return stateDir + "/snapshot-schedule.json"; }

// Anything but a readable JSON object, a missing file included, counts as no records, and the
// reason is dropped. Callers can therefore index the result by share name without checking its
// type.
Json::Value LoadRecords(const std::string& stateDir) {
    std::string text;
    std::string error;
    bool missing = false;
    Json::Value records;
    if (!ReadWholeFile(RecordPath(stateDir), text, missing, error) ||
        !ParseJson(text, records, error) || !records.isObject()) {
        return Json::Value(Json::objectValue);
    }
    return records;
}

void RunShare(const Config& config, const ShareEntry& share, time_t now, bool dryRun,
              ScheduleRun& run) {
    const std::string prefix = "share " + share.name + ": ";
    std::vector<SnapshotInfo> snapshots;
    std::string error;
    // Without a listing nothing can be judged due or expired, so the share is neither added to nor
    // pruned in this run; the other shares still get their turn.
    if (!ListSnapshots(config, share, snapshots, error)) {
        run.failures.push_back(prefix + error);
        return;
    }
    std::vector<RetentionSnapshot> timeline = Timeline(snapshots);
    for (const RetentionSnapshot& snapshot : timeline) {
        if (snapshot.scheduled && snapshot.created > now) {
            run.warnings.push_back(prefix + "snapshot " + snapshot.name + " is dated " +
                                   CreatedText(snapshot.created) + ", after now (" +
                                   CreatedText(now) +
                                   "), as if the clock went back: it stays untouched, and "
                                   "stands for no period, until then");
        }
    }
    if (SnapshotDue(timeline, static_cast<time_t>(share.schedule.everySeconds), now)) {
        const std::string name = DefaultSnapshotName(now);
        if (dryRun) {
            run.done.push_back("would take " + share.name + " " + name);
            // The snapshot that would exist joins the timeline, so that the retention below
            // decides as it would in a real run. The two flags are scheduled and not kept by hand.
            timeline.push_back({name, now, true, false});
        } else {
            SnapshotAttributes attributes;
            attributes.desc = kScheduledDesc;
            attributes.scheduled = true;
            std::string created;
            if (CreateSnapshotAt(config, share, name, attributes, now, created, error)) {
                run.done.push_back("took " + share.name + " " + created);
                timeline.push_back({created, now, true, false});
            } else {
                run.failures.push_back(prefix + error);
            }
        }
    }
    // Decided after the taking, so that the new snapshot counts. When taking it failed, the
    // retention still runs, on the snapshots that were listed.
    const RetentionDecision decision = DecideRetention(timeline, PolicyOf(share.schedule), now);
    for (const std::string& name : decision.removed) {
        if (dryRun) {
            run.done.push_back("would remove " + share.name + " " + name);
        } else if (DeleteSnapshot(config, share, name, error)) {
            // RunSchedule picks the names out of these lines by their opening words, so this
            // wording and that of "took" above must stay in step with the prefixes it builds.
            run.done.push_back("removed " + share.name + " " + name);
        } else {
            run.failures.push_back(prefix + error);
        }
    }
}

}  // namespace

ScheduleRun RunSchedule(const Config& config, time_t now, bool dryRun, bool waitForRun) {
    ScheduleRun run;
    // Held by this local until the function returns, so loading, changing and replacing the
    // records is one step as far as other runs are concerned.
    UniqueFd lock;
    std::string error;
    if (!TakeLock(config.stateDir, waitForRun, lock, error)) {
        run.failures.push_back(error);
        return run;
    }
    if (!lock.valid()) {
        run.underWay = true;
        return run;
    }
    Json::Value records = LoadRecords(config.stateDir);
    for (const ShareEntry& share : config.shares) {
        // A share whose schedule is off keeps the record it had, since the loaded set is written
        // back with only the shares that ran replaced.
        if (!share.schedule.enabled) continue;
        // `run` gathers the lines of all shares; these two sizes mark where this share's own
        // begin.
        const size_t failedBefore = run.failures.size();
        const size_t doneBefore = run.done.size();
        RunShare(config, share, now, dryRun, run);
        Json::Value record(Json::objectValue);
        record["ran"] = CreatedText(now);
        record["failures"] = Json::Value(Json::arrayValue);
        for (size_t i = failedBefore; i < run.failures.size(); ++i) {
            record["failures"].append(run.failures[i]);
        }
        record["took"] = Json::Value(Json::arrayValue);
        record["removed"] = Json::Value(Json::arrayValue);
        // For a share "docs" the line "removed docs nightly" starts with the 13 characters
        // "removed docs ", and what follows, "nightly", is the name. The "would ..." lines of a
        // dry run match neither prefix.
        const std::string took = "took " + share.name + " ";
        const std::string removed = "removed " + share.name + " ";
        for (size_t i = doneBefore; i < run.done.size(); ++i) {
            const std::string& done = run.done[i];
            if (done.compare(0, took.size(), took) == 0) {
                record["took"].append(done.substr(took.size()));
            } else if (done.compare(0, removed.size(), removed) == 0) {
                record["removed"].append(done.substr(removed.size()));
            }
        }
        // Monitoring asks how long the schedule has not ended well: a run
        // that failed keeps the time of the last one that did.
        const Json::Value& before = records[share.name];
        // With a failure now and no earlier good run, "good" is left out altogether, which
        // LastScheduleRun gives back as an empty string.
        if (record["failures"].empty()) {
            record["good"] = record["ran"];
        } else if (before.isObject() && before["good"].isString()) {
            record["good"] = before["good"];
        }
        records[share.name] = record;
    }
    // A failure to write is reported to the caller only; it comes too late to stand in any share's
    // record.
    if (!dryRun && !ReplaceFile(RecordPath(config.stateDir), IndentedJson(records), 0600, error)) {
        run.failures.push_back(error);
    }
    return run;
}

bool LastScheduleRun(const std::string& stateDir, const std::string& share,
                     ScheduleRecord& record) {
    const Json::Value records = LoadRecords(stateDir);
    const Json::Value& entry = records[share];
    // "ran" and "failures" are required, and `record` is untouched when they are not there. The
    // other members may be absent: a missing key reads as null, and looping over null yields
    // nothing.
    if (!entry.isObject() || !entry["ran"].isString() || !entry["failures"].isArray()) {
        return false;
    }
    record.ran = entry["ran"].asString();
    record.good = entry["good"].isString() ? entry["good"].asString() : "";
    record.failures.clear();
    for (const Json::Value& failure : entry["failures"]) {
        if (failure.isString()) record.failures.push_back(failure.asString());
    }
    record.took.clear();
    record.removed.clear();
    for (const auto& [key, names] : {std::pair{"took", &record.took},
                                     std::pair{"removed", &record.removed}}) {
        for (const Json::Value& name : entry[key]) {
            if (name.isString()) names->push_back(name.asString());
        }
    }
    return true;
}

std::map<std::string, time_t> ScheduledRemovals(const ShareEntry& share,
                                                const std::vector<SnapshotInfo>& snapshots,
                                                time_t now, time_t pace) {
    // 366 days, so that the forecast spans a full year even across a leap day.
    constexpr time_t kYear = 366 * 86400;
    return ForecastRemovals(Timeline(snapshots), PolicyOf(share.schedule),
                            static_cast<time_t>(share.schedule.everySeconds), pace, now,
                            now + kYear);
}

bool ParseScheduleTime(const std::string& text, time_t& when) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (end == nullptr) return false;
    if (std::strcmp(end, "Z") == 0) {
        when = timegm(&tm);
        return true;
    }
    if (*end != '\0') return false;
    // Lets mktime find out whether summer time applies on that date. In a zone two hours ahead of
    // UTC, "2024-07-01T12:00:00" becomes 10:00 UTC.
    tm.tm_isdst = -1;
    when = mktime(&tm);
    return when != static_cast<time_t>(-1);
}

}  // namespace orva
