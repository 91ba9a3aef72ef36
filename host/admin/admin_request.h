// What every ORVA.Admin method goes through, and the one place where a
// request of the web API keeps the host's rights.
//
// Every other method of the host's modules becomes the request's user at
// its first step. These do not: taking and removing btrfs snapshots, the
// attribute store and the quota groups need root, as `orva snapshot` has
// it. So the line is drawn before any of them runs, in two steps:
//
//  1. The check row of every method is CheckAdministrator: it lets the
//     request through only when the request's account (the session's
//     user, looked up as the identity switch looks it up) is an
//     administrator (shares/administrators.h). Anyone else is answered
//     2101 before a parameter is read, so that a refusal tells nothing of
//     shares or snapshots; the loader never runs an entry whose check
//     refused (framework/module_loader.h).
//  2. AdminRequest::Begin, the entry's first step, proves again that the
//     account is an administrator and that the process holds the host's
//     own identity (effective ids the real ones: nothing switched it), and
//     answers 2199 otherwise.
//
// Past Begin a method runs with the worker's rights, root in the daemon,
// and acts only through snapshots/snapshot_admin.h, snapshot_schedule.h
// and qgroups.h: a share named in the configuration, a snapshot name that
// IsSnapshotName accepts, opened below the share's "#snapshot" without
// following a link. The host restores and checks the identity after the
// request as after any other (framework/request_runner.h).
//
// Each change (create, set, delete) writes one line beside the daemon's
// access lines, on stderr, whatever its outcome:
//   orva: admin 2024-05-01T12:00:00Z user="alice" action=delete share="photos" snapshot="s1" code=0
// every value that came from the client quoted as a JSON string.
#pragma once

#include <optional>
#include <string>

#include <json/value.h>
#include <orva/webapi.h>

#include "config/config.h"
#include "framework/params.h"

namespace orva::admin {

// The check row of every ORVA.Admin method (step 1 above).
bool CheckAdministrator(ORVA::APIRequest* request, ORVA::APIResponse* response);

class AdminRequest {
public:
    AdminRequest(ORVA::APIRequest* request, ORVA::APIResponse* response);

    // Step 2 above. False: answered.
    bool Begin();

    const Config& config() const;
    const std::string& administrator() const { return administrator_; }

    // The share the "share" parameter names. False: answered.
    bool Share(const ShareEntry*& share);
    // The snapshot the "name" parameter names, which must be one of the
    // share's. False: answered.
    bool Snapshot(const ShareEntry& share, std::string& name);

    // A text parameter; absent is "" (or no value) unless `required`.
    // False: answered.
    bool Text(const std::string& name, bool required, std::string& value);
    bool Text(const std::string& name, std::optional<std::string>& value);
    // A JSON true or false; absent is no value. False: answered.
    bool Flag(const std::string& name, std::optional<bool>& value);
    Json::Value Param(const std::string& name) const;

    void Fail(int code, const std::string& message, Json::Value extra = Json::Value());
    void Answer(const Json::Value& data);
    ORVA::APIResponse* response() const { return response_; }

private:
    ORVA::APIRequest* request_;
    ORVA::APIResponse* response_;
    std::string administrator_;
};

// A value from the client quoted for a log line: a JSON string.
std::string Quoted(const std::string& text);

// Writes the line of a change, as above; `what` is more of it, already
// quoted ("desc=\"...\" hide=true").
void Record(const std::string& administrator, const std::string& action, const ShareEntry& share,
            const std::string& snapshot, int code, const std::string& what = "");

}  // namespace orva::admin
