/*
 * Answers with one JSON object for each snapshot ListSnapshots returns, in the order it returns
 * them. The removal times are worked out once for the whole list and then looked up by snapshot
 * name, and a failed listing ends in an error instead of a partial answer.
 */
#include <ctime>
#include <map>
#include <vector>

#include "admin/admin_error.h"
#include "admin/methods.h"
#include "snapshots/snapshot_admin.h"
#include "snapshots/snapshot_schedule.h"
#include "snapshots/snapshot_timer.h"

namespace orva::admin {

// Every snapshot of the share, hidden ones included, by name, as
// `orva snapshot list --all --json` has them, and who took each.
void List(AdminRequest& request) {
    const ShareEntry* share = nullptr;
    if (!request.Share(share)) return;
    std::vector<SnapshotInfo> snapshots;
    std::string error;
    if (!ListSnapshots(request.config(), *share, snapshots, error)) {
        return request.Fail(kAdminFailed, error);
    }
    // Stays empty when the share's schedule is off, so every lookup below misses and each
    // `removed_at` is null.
    std::map<std::string, time_t> removals;
    if (share->schedule.enabled) {
        removals = ScheduledRemovals(*share, snapshots, std::time(nullptr), SnapshotTimerPace());
    }
    Json::Value list(Json::arrayValue);
    for (const SnapshotInfo& snapshot : snapshots) {
        const SnapshotAttributes& attributes = snapshot.attributes;
        Json::Value item(Json::objectValue);
        item["name"] = snapshot.name;
        item["desc"] = attributes.desc;
        item["hide"] = attributes.hide;
        item["keep"] = attributes.keep;
        item["scheduled"] = attributes.scheduled;
        // An empty text means nothing is recorded, and goes out as null so that a client need not
        // treat "" as a user name.
        item["by"] = attributes.by.empty() ? Json::Value() : Json::Value(attributes.by);
        item["created"] =
            attributes.created.empty() ? Json::Value() : Json::Value(attributes.created);
        const auto removal = removals.find(snapshot.name);
        item["removed_at"] =
            removal == removals.end() ? Json::Value() : Json::Value(CreatedText(removal->second));
        list.append(item);
    }
    Json::Value data(Json::objectValue);
    data["share"] = share->name;
    data["snapshots"] = list;
    request.Answer(data);
}

}  // namespace orva::admin
