/*
 * Turns one API request into checked values and open folders, and puts the outcome on its
 * response. Begin comes first: it finds the account and takes on the user's identity, and Locate
 * reads that account without testing it. Locate then parses a path, settles the access, and opens
 * the share and, for a snapshot path, the snapshot's folder; LocateInSnapshot repeats just the
 * last step for an item already located. A step that returns false has already set the error, so
 * its caller has nothing left to do but return.
 */
#include "files/request.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include <orva/wfm.h>

#include "common/percent.h"
#include "common/text.h"
#include "context/process_context.h"
#include "files/confined.h"
#include "files/files_error.h"
#include "files/names.h"
#include "files/snapshots.h"
#include "framework/host_request.h"
#include "identity/system_accounts.h"
#include "shares/share_path.h"
#include "snapshots/snapshot_dir.h"
#include "wfm/wfm_error.h"

namespace orva::files {

// Several errno values share one API code; whatever is not listed, 0 included, becomes
// kFilesSystemError.
int CodeOfErrno(int errnum) {
    switch (errnum) {
        case ENOENT:
        case ENOTDIR: return kFilesNotFound;
        case EACCES:
        case EPERM: return kFilesDenied;
        case ELOOP:
        case EXDEV: return kFilesLeadsOut;
        case EISDIR: return kFilesWrongType;
        case EEXIST:
        case ENOTEMPTY: return kFilesExists;
        case ENOSPC:
        case EDQUOT: return kFilesNoSpace;
        case ECANCELED: return kFilesCancelled;
        case EINVAL:
        case ENAMETOOLONG: return kFilesBadParameter;
        default: return kFilesSystemError;
    }
}

namespace {

constexpr char kSnapshotFolder[] = "#snapshot";

}  // namespace

std::string Located::SharePath() const { return SharePath(below); }

// The inverse of Parse: share "docs", snapshot "s1" and names a, b give "/docs/#snapshot/s1/a/b",
// and without a snapshot "/docs/a/b". `share` must be set, as it is not tested here.
std::string Located::SharePath(const std::vector<std::string>& names) const {
    std::string path = "/" + share->name;
    if (!snapshot.empty()) path += std::string("/") + kSnapshotFolder + "/" + snapshot;
    for (const std::string& name : names) path += "/" + name;
    return path;
}

FilesRequest::FilesRequest(ORVA::APIRequest* request, ORVA::APIResponse* response)
    : request_(request), response_(response) {}

const Config& FilesRequest::config() const { return CurrentConfig(); }

bool FilesRequest::Begin() {
    const std::string name = request_->GetLoginUserName();
    user_ = RequestAccount();
    if (user_ == nullptr) {
        Fail(kFilesNoAccess, "the user is not known to this server");
        return false;
    }
    const std::string session = request_->GetSessionID();
    if (WfmLibUGIDSet(session.c_str(), name.c_str()) != 0) {
        Fail(kFilesSystemError, "cannot take on the user's identity");
        return false;
    }
    return true;
}

// The null default stands for "not given": Count and Locate test for it with isNull.
Json::Value FilesRequest::Param(const std::string& name) const {
    return request_->GetParam(name, Json::Value());
}

bool FilesRequest::Text(const std::string& name, bool required, std::string& value) {
    if (std::optional<ParamFault> fault = TextParam(Param(name), name, required, value)) {
        Fail(kFilesBadParameter, fault->message, fault->data);
        return false;
    }
    return true;
}

// An absent parameter yields `fallback`, which is not held against `max`. A value above `max` is
// refused, not lowered: with a max of 5000, "6000" is an error. A negative JSON number is neither
// a UInt64 nor a string, so `good` stays false. After a false return `value` may hold anything.
bool FilesRequest::Count(const std::string& name, uint64_t fallback, uint64_t max,
                         uint64_t& value) {
    const Json::Value param = Param(name);
    value = fallback;
    if (param.isNull()) return true;
    bool good = false;
    if (param.isUInt64()) {
        value = param.asUInt64();
        good = true;
    } else if (param.isString()) {
        // The GET form carries every parameter as text.
        long long parsed = -1;
        good = ParseInteger(param.asString(), parsed) && parsed >= 0;
        // "-3" wraps to a huge number here, but `good` is already false, so it is refused whatever
        // `max` is.
        value = static_cast<uint64_t>(parsed);
    }
    if (!good || value > max) {
        Fail(kFilesBadParameter,
             "the parameter " + name + " must be a whole number from 0 to " + std::to_string(max),
             Refusal(name, "value"));
        return false;
    }
    return true;
}

// Fills `share`, `snapshot` and `below`, and leaves access and descriptors to Locate.
// "/docs/#snapshot/s1/a/b" splits into share docs and four names; the first two are taken off,
// leaving snapshot "s1" and below {a, b}.
bool FilesRequest::Parse(const std::string& path, Located& out) {
    std::string shareName;
    std::vector<std::string> below;
    const int split = SplitSharePath(path, shareName, below);
    if (split == kWfmUnknownShare) {
        Fail(kFilesNoAccess, "no such share, or you may not read it");
        return false;
    }
    if (split != kWfmOk) {
        Fail(kFilesBadParameter, "the path must start with /share and name no . or ..",
             Refusal("path", "value"));
        return false;
    }
    out.share = config().FindShare(shareName);
    if (out.share == nullptr) {
        Fail(kFilesNoAccess, "no such share, or you may not read it");
        return false;
    }
    out.snapshot.clear();
    // Special just as the first name under the share: in "/docs/a/#snapshot" it stays an ordinary
    // name and the path counts as live.
    if (!below.empty() && below[0] == kSnapshotFolder) {
        // "/docs/#snapshot" with no name after it is refused here too, which also keeps below[1]
        // within bounds.
        if (below.size() < 2 || !IsSnapshotName(below[1])) {
            Fail(kFilesBadParameter, "a snapshot's path is /share/#snapshot/NAME/...",
                 Refusal("path", "value"));
            return false;
        }
        out.snapshot = below[1];
        below.erase(below.begin(), below.begin() + 2);
    }
    out.below = std::move(below);
    return true;
}

bool FilesRequest::Locate(Access needed, Located& out, const std::string& name) {
    const Json::Value text = Param(name);
    const Json::Value encoded = Param("e" + name);
    // Equal means both were given or neither was; two forms at once could name different items.
    if (text.isNull() == encoded.isNull()) {
        Fail(kFilesBadParameter, "give the parameter " + name + " or e" + name + ", one of them",
             Refusal(name, "required"));
        return false;
    }
    const Json::Value& given = text.isNull() ? encoded : text;
    if (!given.isString()) {
        Fail(kFilesBadParameter, "the parameter " + name + " must be text", Refusal(name, "type"));
        return false;
    }
    std::string path = given.asString();
    // Decoding replaces the text put in `path` just above, so Parse sees the name's real bytes.
    if (!encoded.isNull() && !PercentDecoded(encoded.asString(), path)) {
        Fail(kFilesBadParameter, "the parameter e" + name + " is not percent-encoded",
             Refusal("e" + name, "value"));
        return false;
    }
    if (!Parse(path, out)) return false;

    out.access = AccessOf(config(), *user_, *out.share);
    // Same code and words as for an unknown share, so the answer does not tell a user that a share
    // closed to them exists.
    if (out.access == Access::None) {
        Fail(kFilesNoAccess, "no such share, or you may not read it");
        return false;
    }
    if (needed == Access::ReadWrite && out.access != Access::ReadWrite) {
        Fail(kFilesReadOnly, "you may read this share, not change it");
        return false;
    }
    UniqueFd shareRoot(::open(out.share->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!shareRoot.valid()) {
        FailErrno(errno, "cannot open the share /" + out.share->name);
        return false;
    }
    out.shareRoot = std::move(shareRoot);
    if (out.snapshot.empty()) {
        out.root.reset(::fcntl(out.shareRoot.get(), F_DUPFD_CLOEXEC, 0));
        return true;
    }
    return OpenSnapshot(out);
}

// Takes share and access from `live` without working them out again, so `live` must come from a
// successful Locate. Whether `below` exists in the snapshot is not looked at.
bool FilesRequest::LocateInSnapshot(const Located& live, const std::string& snapshot,
                                    Located& out) {
    // Parse has not seen this name, so its form is checked before it becomes part of a path.
    if (!IsSnapshotName(snapshot)) {
        Fail(kFilesNoSnapshot, "the share has no snapshot of that name");
        return false;
    }
    out.share = live.share;
    out.access = live.access;
    out.snapshot = snapshot;
    out.below = live.below;
    // A duplicate, so that `live` and `out` each close a descriptor of their own.
    out.shareRoot.reset(::fcntl(live.shareRoot.get(), F_DUPFD_CLOEXEC, 0));
    if (!out.shareRoot.valid()) {
        FailErrno(errno, "cannot open the share /" + out.share->name);
        return false;
    }
    return OpenSnapshot(out);
}

// Needs `share`, `snapshot` and `shareRoot` set. On success `root` is the snapshot's own folder,
// so the names in `below` are resolved from `root` in the same way for live and snapshot items.
bool FilesRequest::OpenSnapshot(Located& out) {
    if (!out.share->snapshotBrowsing) {
        Fail(kFilesNoBrowsing, "snapshot browsing is off for this share");
        return false;
    }
    ShownSnapshot shown;
    bool found = false;
    // An error while reading the snapshots is kept apart from a snapshot that is not there: the
    // first is answered by its errno, the second as kFilesNoSnapshot.
    if (const int failed = IsShownSnapshot(*out.share, out.snapshot, shown, found)) {
        FailErrno(failed, "cannot read the snapshots of /" + out.share->name);
        return false;
    }
    if (!found) {
        Fail(kFilesNoSnapshot, "the share has no snapshot of that name");
        return false;
    }
    if (const int failed = OpenBeneath(out.shareRoot.get(), {kSnapshotFolder, out.snapshot},
                                       O_PATH | O_DIRECTORY, out.root)) {
        FailErrno(failed, "cannot open the snapshot " + out.snapshot);
        return false;
    }
    return true;
}

// Does nothing when the response is not a HostResponse.
void FilesRequest::LogDetail(const std::string& name, const std::string& value) {
    if (HostResponse* host = dynamic_cast<HostResponse*>(response_))
        host->AddLogDetail(name, value);
}

// Logs the path as the request gave it, before any check by Parse. "path" wins if both are there;
// an "epath" that does not decode is not logged.
void FilesRequest::LogPath() {
    const Json::Value path = Param("path");
    const Json::Value encoded = Param("epath");
    std::string bytes;
    if (path.isString()) {
        LogDetail("path", path.asString());
    } else if (encoded.isString() && PercentDecoded(encoded.asString(), bytes)) {
        LogDetail("path", bytes);
    }
}

// An `extra` that is not an object, null included, is dropped for an empty one; a "message"
// already in it is overwritten.
void FilesRequest::Fail(int code, const std::string& message, Json::Value extra) {
    Json::Value data = extra.isObject() ? std::move(extra) : Json::Value(Json::objectValue);
    data["message"] = message;
    response_->SetError(code, data);
}

void FilesRequest::FailErrno(int errnum, const std::string& what) {
    Fail(CodeOfErrno(errnum), ErrnoText(what, errnum));
}

// Taken by value so that a caller such as List can move a large answer in.
void FilesRequest::Answer(Json::Value data) {
    // These methods run only in the host, whose responses all take it.
    if (HostResponse* host = dynamic_cast<HostResponse*>(response_)) {
        host->SetAnswer(std::move(data));
    } else {
        response_->SetError(0, data);
    }
}

}  // namespace orva::files
