// What every ORVA.Files method does first, in this order: the process
// becomes the request's user (uid, gid and groups; the host puts it back
// after the request); the path parameter is read and split into the
// share, the snapshot if any, and the names below; the share's ACL is
// checked for the access the method needs; the root the path is confined
// to (the share, or that snapshot's copy of it) is opened as the user.
// Each failure answers the request, once, with its code (files_error.h);
// the method then returns at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>
#include <orva/webapi.h>

#include "base/unique_fd.h"
#include "config/config.h"
#include "framework/params.h"

namespace orva::files {

// Where a path parameter leads: "/share/a/b" or "/share/#snapshot/NAME/a/b".
struct Located {
    const ShareEntry* share = nullptr;
    Access access = Access::None;
    std::string snapshot;            // empty: the live share
    std::vector<std::string> below;  // the names below `root`
    UniqueFd shareRoot;              // the share's folder
    UniqueFd root;                   // the share's folder, or the snapshot's copy of it

    // The share path of `below` (or of `names`, below the same root), as
    // the API names items: "/share[/#snapshot/NAME]/a/b".
    std::string SharePath() const;
    std::string SharePath(const std::vector<std::string>& names) const;
};

class FilesRequest {
public:
    FilesRequest(ORVA::APIRequest* request, ORVA::APIResponse* response);

    // Becomes the request's user. False: answered.
    bool Begin();

    const Config& config() const;
    const UserEntry& user() const { return *user_; }

    // Reads the path parameter (`name`, or "e" + `name` percent-encoded),
    // and locates it for `needed` access. False: answered.
    bool Locate(Access needed, Located& out, const std::string& name = "path");
    // The place `live` names (a live item, located) in the copy of the
    // share that the snapshot `snapshot` holds, as Locate would give it
    // for its "#snapshot" path: browsing on, the snapshot shown, its copy
    // opened as the user. False: answered.
    bool LocateInSnapshot(const Located& live, const std::string& snapshot, Located& out);
    // Splits and checks a share path without opening anything; false:
    // answered.
    bool Parse(const std::string& path, Located& out);

    // An optional count: absent is `fallback`; false (answered 2001) for
    // anything but a whole number from 0 to `max`.
    bool Count(const std::string& name, uint64_t fallback, uint64_t max, uint64_t& value);
    // A text parameter; absent is "" unless `required`. False: answered.
    bool Text(const std::string& name, bool required, std::string& value);
    Json::Value Param(const std::string& name) const;

    // Names `value` in the request's access line as `name=` (the daemon's
    // log; nothing elsewhere): what a method that writes wrote from or into.
    void LogDetail(const std::string& name, const std::string& value);
    // The path parameter so, as given (`epath` decoded), even when the
    // request is then refused.
    void LogPath();

    void Fail(int code, const std::string& message, Json::Value extra = Json::Value());
    // The code for `errnum`, with `what` in the message ("cannot open ...").
    void FailErrno(int errnum, const std::string& what);
    // Taken, not copied (the caller moves it in).
    void Answer(Json::Value data);
    // For a method that answers other than with JSON (a download).
    ORVA::APIResponse* response() const { return response_; }

private:
    // Opens `out.root`, the snapshot's copy of the share. False: answered.
    bool OpenSnapshot(Located& out);

    ORVA::APIRequest* request_;
    ORVA::APIResponse* response_;
    const UserEntry* user_ = nullptr;
};

}  // namespace orva::files
