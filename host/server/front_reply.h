// What the front's connections are answered with: a Reply made wherever
// the request was decided (the connection itself, a dispatcher, the
// master's answer), handed back through a Done that brings it to the
// connection's own loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/front_request.h"
#include "server/protocol.h"
#include "server/refusals.h"
#include "server/stream_outcome.h"

namespace orva {

// The status, the body and its type, extra headers, and what the access
// line says of it.
struct Reply {
    unsigned status = 200;
    std::string body;
    std::string type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user;
    std::string what;  // the access line's middle: "api=..." or "login" or "request=..."
    int code = 0;
    bool close = false;  // the connection ends after this answer
    bool headOnly = false;  // HEAD: the headers `body` would have, without it
    // A download to stream in place of `body` (status, type and headers
    // are then the connection's to set).
    std::optional<AnswerFile> file;
    // For `file`: told once the worker is done with it.
    std::shared_ptr<StreamOutcome> ended;
};

inline Reply RefusalReply(const Refusal& refusal, const std::string& reason = "") {
    Reply reply;
    reply.status = static_cast<unsigned>(refusal.httpStatus);
    reply.body = CompactJson(RefusalBody(refusal, reason));
    reply.code = refusal.code;
    return reply;
}

// Called once, on any thread.
using Done = std::function<void(Reply)>;

}  // namespace orva
