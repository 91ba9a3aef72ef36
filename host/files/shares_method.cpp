/*
 * Answers with the configured shares, leaving out those where AccessOf gives the requesting user
 * no access. Each entry joins the share's settings with that user's own access.
 */
#include <utility>

#include "files/methods.h"
#include "shares/share_path.h"

namespace orva::files {

// The shares the user may read, in the configuration's order.
void Shares(FilesRequest& request) {
    // Created as an array so that a user with no readable share gets [] and not null.
    Json::Value shares(Json::arrayValue);
    for (const ShareEntry& share : request.config().shares) {
        const Access access = AccessOf(request.config(), request.user(), share);
        if (access == Access::None) continue;
        Json::Value entry(Json::objectValue);
        entry["name"] = share.name;
        entry["path"] = "/" + share.name;
        entry["real_path"] = share.path;
        entry["snapshot_browsing"] = share.snapshotBrowsing;
        entry["access"] = access == Access::ReadWrite ? "rw" : "ro";
        shares.append(entry);
    }
    Json::Value data(Json::objectValue);
    data["shares"] = shares;
    request.Answer(std::move(data));
}

}  // namespace orva::files
