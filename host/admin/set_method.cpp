/*
 * Handles one request to change a snapshot's attributes. Parameters are read into optionals, so
 * one not given stays apart from an empty description or a false flag, and the outcome is
 * recorded, success or failure, before the answer is made.
 */
#include <optional>

#include "admin/admin_error.h"
#include "admin/methods.h"
#include "snapshots/snapshot_admin.h"

namespace orva::admin {

// Changes what is given of a snapshot's description (`desc`), hidden flag
// (`hide`) and keep mark (`keep`), by `orva snapshot set`'s code.
void Set(AdminRequest& request) {
    const ShareEntry* share = nullptr;
    std::string name;
    std::optional<std::string> desc;
    std::optional<bool> hide;
    std::optional<bool> keep;
    // The order matters: Snapshot needs the share that Share has set, and || stops at the first
    // reader that returns false.
    if (!request.Share(share) || !request.Snapshot(*share, name) || !request.Text("desc", desc) ||
        !request.Flag("hide", hide) || !request.Flag("keep", keep)) {
        return;
    }
    if (!desc && !hide && !keep) {
        return request.Fail(kAdminBadParameter, "nothing to change: give desc, hide or keep",
                            Refusal("desc", "required"));
    }
    // The record's text holds only what was given: hide true and keep false make "hide=true
    // keep=false".
    std::string what;
    const auto add = [&what](const std::string& part) { what += (what.empty() ? "" : " ") + part; };
    if (desc) add("desc=" + Quoted(*desc));
    if (hide) add(std::string("hide=") + (*hide ? "true" : "false"));
    if (keep) add(std::string("keep=") + (*keep ? "true" : "false"));
    std::string error;
    const bool done =
        SetSnapshotAttributes(request.config(), *share, name, desc, hide, error, keep);
    Record(request.administrator(), "set", *share, name, done ? 0 : kAdminFailed, what);
    if (!done) return request.Fail(kAdminFailed, error);
    request.Answer(Json::Value(Json::objectValue));
}

}  // namespace orva::admin
