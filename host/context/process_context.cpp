/*
 * Keeps the process's configuration and current request in file-local globals, without locking,
 * and hands them out by reference or pointer.
 */
#include "context/process_context.h"

#include <optional>

namespace orva {

namespace {
Config gConfig;
std::optional<RequestContext> gRequest;
unsigned long long gSerial = 0;
}  // namespace

void InstallConfig(const Config& config) { gConfig = config; }

const Config& CurrentConfig() { return gConfig; }

void BeginRequest(const RequestContext& context) {
    gRequest = context;
    // EndRequest leaves this alone, so 0 means no request has begun yet.
    ++gSerial;
}

void EndRequest() { gRequest.reset(); }

// Points into gRequest itself: not to be kept past EndRequest.
const RequestContext* CurrentRequest() { return gRequest ? &*gRequest : nullptr; }

unsigned long long RequestSerial() { return gSerial; }

}  // namespace orva
