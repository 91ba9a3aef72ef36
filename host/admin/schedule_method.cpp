#include <ctime>
#include <string>
#include <vector>

#include "admin/admin_error.h"
#include "admin/methods.h"
#include "snapshots/snapshot_admin.h"
#include "snapshots/snapshot_schedule.h"
#include "snapshots/snapshot_timer.h"

namespace orva::admin {

namespace {

Json::Value Names(const std::vector<std::string>& names) {
    Json::Value list(Json::arrayValue);
    for (const std::string& name : names) list.append(name);
    return list;
}

// The names in `done` lines of the form "<verb> SHARE NAME".
std::vector<std::string> NamesDone(const std::vector<std::string>& done, const std::string& verb,
                                   const ShareEntry& share) {
    const std::string prefix = verb + " " + share.name + " ";
    std::vector<std::string> names;
    for (const std::string& line : done) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            names.push_back(line.substr(prefix.size()));
    }
    return names;
}

}  // namespace

// The share's schedule: how its last run went (the record every run
// writes) and, as `orva snapshot auto --dry-run` tells it, what the next
// run, at the timer's next start, would take and remove. While a run is
// under way (a `directory` share's copy can outlast the job time limit)
// the dry run does not wait for it: "under_way" is true and "next" null.
void Schedule(AdminRequest& request) {
    const ShareEntry* share = nullptr;
    if (!request.Share(share)) return;
    Json::Value data(Json::objectValue);
    data["share"] = share->name;
    data["enabled"] = share->schedule.enabled;
    if (!share->schedule.enabled) return request.Answer(data);

    ScheduleRecord record;
    if (LastScheduleRun(request.config().stateDir, share->name, record)) {
        Json::Value& last = data["last"];
        last["ran"] = record.ran;
        last["ok"] = record.failures.empty();
        last["took"] = Names(record.took);
        last["removed"] = Names(record.removed);
        last["failures"] = Names(record.failures);
    } else {
        data["last"] = Json::Value();
    }

    // The timer starts a run on every multiple of its pace.
    const time_t pace = SnapshotTimerPace();
    const time_t now = std::time(nullptr);
    const time_t at = (now / pace + 1) * pace;
    Config one = request.config();
    one.shares = {*share};
    const ScheduleRun run = RunSchedule(one, at, true, false);
    data["under_way"] = run.underWay;
    if (run.underWay) {
        data["next"] = Json::Value();
        return request.Answer(data);
    }
    Json::Value& next = data["next"];
    next["at"] = CreatedText(at);
    next["would_take"] = Names(NamesDone(run.done, "would take", *share));
    next["would_remove"] = Names(NamesDone(run.done, "would remove", *share));
    next["failures"] = Names(run.failures);
    next["warnings"] = Names(run.warnings);
    request.Answer(data);
}

}  // namespace orva::admin
