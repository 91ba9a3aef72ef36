// One request from start to end, as `orva call` and the daemon's workers
// serve it: the request context, the module, then the host's identity and
// file-creation mask restored and checked.
#pragma once

#include <string>

#include <json/value.h>

#include "context/process_context.h"
#include "framework/module_loader.h"

namespace orva {

// Host-level codes for a request a module served badly.
constexpr int kHostNoAnswer = 1901;      // the module set no outcome
constexpr int kHostModuleFailed = 1902;  // the module ended with an exception

struct ApiCall {
    std::string api;
    int version = 0;
    std::string method;
    Json::Value params = Json::Value(Json::objectValue);
    RequestContext context;
};

struct ApiOutcome {
    DispatchStatus status = DispatchStatus::UnknownApi;
    int code = 0;  // when Served: what the module handed to the response
    Json::Value data;
    // False when the process could not be put back to the host's identity
    // and mask after the request: it must serve no further request.
    bool hostRestored = true;
    std::string problem;  // why, when hostRestored is false
};

ApiOutcome ServeRequest(const ModuleRegistry& modules, const ApiCall& call);

}  // namespace orva
