// What the host's services act on: the configuration, and the request being
// served. A process serves one request at a time (the identity switch and
// the file-creation mask are process-wide), so both are process globals.
#pragma once

#include <string>

#include "config/config.h"

namespace orva {

// The authenticated user and the session a request arrived on.
struct RequestContext {
    std::string user;
    std::string session;
};

// Installs the configuration the services use from now on. Share records
// obtained before keep the configuration they were made from.
void InstallConfig(const Config& config);
// The installed configuration; an empty one before InstallConfig.
const Config& CurrentConfig();

// Marks the start and the end of one request. Between them the identity
// switch and the privilege check accept only this user and session.
void BeginRequest(const RequestContext& context);
void EndRequest();
// The request being served, or null between requests.
const RequestContext* CurrentRequest();
// Counts the requests begun in this process: what a service keeps for the
// request being served is told from what it kept for an earlier one.
unsigned long long RequestSerial();

}  // namespace orva
