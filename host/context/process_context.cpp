#include "context/process_context.h"

#include <optional>

namespace orva {

namespace {
Config gConfig;
std::optional<RequestContext> gRequest;
}  // namespace

void InstallConfig(const Config& config) { gConfig = config; }

const Config& CurrentConfig() { return gConfig; }

void BeginRequest(const RequestContext& context) { gRequest = context; }

void EndRequest() { gRequest.reset(); }

const RequestContext* CurrentRequest() { return gRequest ? &*gRequest : nullptr; }

}  // namespace orva
