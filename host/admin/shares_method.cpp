/*
 * Builds the listing of shares from the loaded configuration alone, with no look at a share's file
 * system; a share whose schedule is off still gets the "schedule" key, as null.
 */
#include "admin/methods.h"

namespace orva::admin {

// Every configured share, in the configuration's order, with how it keeps
// its snapshots and its schedule.
void Shares(AdminRequest& request) {
    Json::Value shares(Json::arrayValue);
    for (const ShareEntry& share : request.config().shares) {
        Json::Value entry(Json::objectValue);
        entry["name"] = share.name;
        entry["path"] = share.path;
        entry["snapshots"] = share.snapshots == SnapshotBackend::Btrfs ? "btrfs" : "directory";
        entry["snapshot_browsing"] = share.snapshotBrowsing;
        const SnapshotSchedule& schedule = share.schedule;
        if (schedule.enabled) {
            // `plan` is a reference into `entry`, which operator[] makes on first use, so these
            // lines fill the entry in place. They must come before the append below, which copies
            // the entry as it then is.
            Json::Value& plan = entry["schedule"];
            plan["every_seconds"] = static_cast<Json::Int64>(schedule.everySeconds);
            plan["min_age_seconds"] = static_cast<Json::Int64>(schedule.minAgeSeconds);
            plan["keep"]["hourly"] = schedule.hourly;
            plan["keep"]["daily"] = schedule.daily;
            plan["keep"]["weekly"] = schedule.weekly;
            plan["keep"]["monthly"] = schedule.monthly;
            plan["keep"]["yearly"] = schedule.yearly;
        } else {
            entry["schedule"] = Json::Value();
        }
        shares.append(entry);
    }
    Json::Value data(Json::objectValue);
    data["shares"] = shares;
    request.Answer(data);
}

}  // namespace orva::admin
