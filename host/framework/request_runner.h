// One request from start to end, as `orva call` and the daemon's workers
// serve it: the request context, the user's account looked up, the module,
// then the host's identity and file-creation mask restored and checked.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "context/process_context.h"
#include "framework/download.h"
#include "framework/module_loader.h"
#include "identity/identity.h"

namespace orva {

// Host-level codes for a request a module served badly.
constexpr int kHostNoAnswer = 1901;      // the module set no outcome
constexpr int kHostModuleFailed = 1902;  // the module ended with an exception

struct ApiOutcome;

struct ApiCall {
    std::string api;
    int version = 0;
    std::string method;
    Json::Value params = Json::Value(Json::objectValue);
    // It came by the daemon's GET form: only a method that changes nothing
    // is served (module_loader.h).
    bool viaGet = false;
    RequestContext context;
    // Called once a module answered with a download, before the host takes
    // its identity back: the daemon's worker sends the answer there and
    // then lets `produce` fill a pipe, still as the request's user.
    std::function<void(ApiOutcome&)> downloaded;
};

struct ApiOutcome {
    DispatchStatus status = DispatchStatus::UnknownApi;
    // The request's user has no account (any more; system_accounts.h): no
    // module ran.
    bool noAccount = false;
    int code = 0;  // when Served: what the module handed to the response
    Json::Value data;
    // What the module set for the daemon (host_request.h): the HTTP status
    // (0: the daemon's own) and the access line's detail.
    unsigned httpStatus = 0;
    std::vector<std::pair<std::string, std::string>> logDetail;
    // False when the process could not be put back to the host's identity
    // and mask after the request: it must serve no further request.
    bool hostRestored = true;
    std::string problem;  // why, when hostRestored is false
    // When Served with a download; its file, once `downloaded` took it,
    // is gone from here.
    Download download;
    bool downloadAnswered = false;  // `downloaded` was called
};

// The identity and mask to return to and prove after the request are
// `host`: a worker reads its own once when it starts, and every request
// ends proven back to it. Without `host` they are read first.
ApiOutcome ServeRequest(const ModuleRegistry& modules, const ApiCall& call,
                        const ProcessIdentity& host);
ApiOutcome ServeRequest(const ModuleRegistry& modules, const ApiCall& call);

}  // namespace orva
