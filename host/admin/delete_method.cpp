#include "admin/admin_error.h"
#include "admin/methods.h"
#include "snapshots/snapshot_admin.h"

namespace orva::admin {

// Removes a snapshot and its attributes, by `orva snapshot delete`'s code,
// once `confirm` names it: a page's click on the wrong row, or a request
// replayed for another name, removes nothing.
void Delete(AdminRequest& request) {
    const ShareEntry* share = nullptr;
    std::string name;
    std::string confirm;
    if (!request.Share(share) || !request.Snapshot(*share, name) ||
        !request.Text("confirm", false, confirm)) {
        return;
    }
    if (confirm != name) {
        Record(request.administrator(), "delete", *share, name, kAdminNotConfirmed);
        return request.Fail(kAdminNotConfirmed,
                            "confirm must name the snapshot to delete, \"" + name + "\"",
                            Refusal("confirm"));
    }
    std::string error;
    const bool done = DeleteSnapshot(request.config(), *share, name, error);
    Record(request.administrator(), "delete", *share, name, done ? 0 : kAdminFailed);
    if (!done) return request.Fail(kAdminFailed, error);
    request.Answer(Json::Value(Json::objectValue));
}

}  // namespace orva::admin
