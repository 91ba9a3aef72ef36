/*
 * Admits an administrator's request, reads its parameters, sets its answer and writes the log line
 * of a change. Begin has to run first, since it stores the account name that administrator()
 * returns, which is empty until then. The readers (Text, Flag, Share, Snapshot) share one
 * convention: when they return false the response is already set through Fail, so a caller just
 * returns and does not answer again.
 */
#include "admin/admin_request.h"

#include <unistd.h>

#include <ctime>

#include "admin/admin_error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "context/process_context.h"
#include "identity/identity.h"
#include "identity/system_accounts.h"
#include "shares/administrators.h"
#include "snapshots/snapshot_dir.h"

namespace orva::admin {

namespace {

void Refuse(ORVA::APIResponse* response) {
    Json::Value data(Json::objectValue);
    data["message"] = "only an administrator may do this";
    response->SetError(kAdminNotAdministrator, data);
}

// The request's account, when it is an administrator's; null otherwise.
const UserEntry* Administrator() {
    // A request with no account ends as null here, like one from an ordinary user, so both get the
    // same refusal.
    const UserEntry* user = RequestAccount();
    return user != nullptr && IsAdministrator(CurrentConfig(), *user) ? user : nullptr;
}

}  // namespace

bool CheckAdministrator(ORVA::APIRequest*, ORVA::APIResponse* response) {
    if (Administrator() != nullptr) return true;
    Refuse(response);
    return false;
}

std::string Quoted(const std::string& text) { return CompactJson(Json::Value(text)); }

AdminRequest::AdminRequest(ORVA::APIRequest* request, ORVA::APIResponse* response)
    : request_(request), response_(response) {}

const Config& AdminRequest::config() const { return CurrentConfig(); }

bool AdminRequest::Begin() {
    const UserEntry* user = Administrator();
    if (user == nullptr) {
        Refuse(response_);
        return false;
    }
    // With real uid 0 and effective uid 1000, for example, the request ends here with 2199, before
    // the name is stored or a parameter read.
    const ProcessIdentity ids = ReadProcessIds();
    if (ids.effectiveUid != ids.realUid || ids.effectiveGid != ids.realGid) {
        Fail(kAdminFailed, "the host does not hold its own identity; nothing was done");
        return false;
    }
    administrator_ = user->name;
    return true;
}

Json::Value AdminRequest::Param(const std::string& name) const {
    // The null default makes an absent parameter and an explicit JSON null look alike to callers
    // that test isNull().
    return request_->GetParam(name, Json::Value());
}

bool AdminRequest::Text(const std::string& name, bool required, std::string& value) {
    if (std::optional<ParamFault> fault = TextParam(Param(name), name, required, value)) {
        Fail(kAdminBadParameter, fault->message, fault->data);
        return false;
    }
    return true;
}

bool AdminRequest::Text(const std::string& name, std::optional<std::string>& value) {
    value.reset();
    // Absence is settled here, so the call below can pass `required` as true; on a refusal `value`
    // stays without a value.
    if (Param(name).isNull()) return true;
    std::string text;
    if (!Text(name, true, text)) return false;
    value = text;
    return true;
}

bool AdminRequest::Flag(const std::string& name, std::optional<bool>& value) {
    const Json::Value param = Param(name);
    value.reset();
    if (param.isNull()) return true;
    // Nothing is converted: the text "true" or the number 1 is refused, while false is kept as a
    // value, distinct from absent.
    if (!param.isBool()) {
        Fail(kAdminBadParameter, "the parameter " + name + " must be true or false",
             Refusal(name, "type"));
        return false;
    }
    value = param.asBool();
    return true;
}

bool AdminRequest::Share(const ShareEntry*& share) {
    std::string name;
    if (!Text("share", true, name)) return false;
    share = config().FindShare(name);
    if (share == nullptr) {
        Fail(kAdminNoShare, "there is no share \"" + name + "\"");
        return false;
    }
    return true;
}

bool AdminRequest::Snapshot(const ShareEntry& share, std::string& name) {
    if (!Text("name", true, name)) return false;
    if (!IsSnapshotName(name)) {
        Fail(kAdminBadParameter, "\"" + name + "\" cannot name a snapshot", Refusal("name"));
        return false;
    }
    bool exists = false;
    // The result is an errno and presence comes back in `exists`, so a failed read answers 2199
    // and a missing snapshot 2104.
    if (const int errnum = IsSnapshot(share, name, exists)) {
        Fail(kAdminFailed, ErrnoText("cannot read " + SnapshotDirPath(share), errnum));
        return false;
    }
    if (!exists) {
        Fail(kAdminNoSnapshot, "share " + share.name + " has no snapshot \"" + name + "\"");
        return false;
    }
    return true;
}

void AdminRequest::Fail(int code, const std::string& message, Json::Value extra) {
    // An object in `extra` keeps its fields beside the message; anything else, the default null
    // included, becomes an empty object. The message is set last and replaces one already in
    // `extra`.
    Json::Value data = extra.isObject() ? std::move(extra) : Json::Value(Json::objectValue);
    data["message"] = message;
    response_->SetError(code, data);
}

void AdminRequest::Answer(const Json::Value& data) { response_->SetError(0, data); }

void Record(const std::string& administrator, const std::string& action, const ShareEntry& share,
            const std::string& snapshot, int code, const std::string& what) {
    std::string line = "admin " + UtcText(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ") +
                       " user=" + Quoted(administrator) + " action=" + action +
                       " share=" + Quoted(share.name) + " snapshot=" + Quoted(snapshot);
    // `action` and `what` are written as given, so a caller must pass client text in `what`
    // through Quoted, or a line break in it could split the log line.
    if (!what.empty()) line += " " + what;
    LogLine(line + " code=" + std::to_string(code));
}

}  // namespace orva::admin
