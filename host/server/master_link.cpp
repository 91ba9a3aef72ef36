#include "server/master_link.h"

#include <sys/socket.h>

#include <utility>

#include "server/front_request.h"
#include "server/wire.h"

namespace orva {

namespace {

// A reply as wire.h has it: an HTTP status, a body {"code": N, ...}, and a
// session id the front can put in a cookie as it is, when there is one.
bool ReadReply(const Json::Value& message, MasterReply& reply) {
    const Json::Value& status = message["status"];
    const Json::Value& body = message["body"];
    const Json::Value& session = message["session"];
    if (!status.isInt() || status.asInt() < 100 || status.asInt() > 599 || !body.isObject() ||
        !(session.isNull() || session.isString())) {
        return false;
    }
    reply.status = status.asInt();
    reply.body = body;
    reply.session = session.isString() ? session.asString() : std::string();
    return session.isNull() || IsCookieValue(reply.session);
}

}  // namespace

bool MasterLink::Call(Json::Value message, MasterReply& reply) {
    Pending pending;
    uint64_t id = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (down_) return false;
        id = nextId_++;
        pending_[id] = &pending;
    }
    message["id"] = Json::UInt64(id);
    bool written = false;
    {
        const std::lock_guard<std::mutex> lock(writeMutex_);
        written = WriteFrame(fd_, message);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!written) {
        // The reader sees the broken socket too and fails the others.
        pending_.erase(id);
        return false;
    }
    pending.changed.wait(lock, [&pending] { return pending.done; });
    if (pending.answered) reply = std::move(pending.reply);
    return pending.answered;
}

bool MasterLink::ReadReplies(const std::function<void()>& onDown) {
    bool clean = true;
    FrameReader frames;
    Json::Value message;
    while (clean && frames.Await(fd_, message)) {
        const Json::Value& id = message["id"];
        MasterReply reply;
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = id.isUInt64() ? pending_.find(id.asUInt64()) : pending_.end();
        // A reply nobody waits for, or one that breaks the contract, means
        // the master is not what the front talks to: nothing it says counts.
        clean = found != pending_.end() && ReadReply(message, reply);
        if (!clean) break;
        Pending& waiting = *found->second;
        pending_.erase(found);
        waiting.reply = std::move(reply);
        waiting.answered = true;
        waiting.done = true;
        waiting.changed.notify_one();
    }
    FailAll();
    onDown();
    return clean;
}

void MasterLink::Stop() { shutdown(fd_, SHUT_RDWR); }

void MasterLink::FailAll() {
    const std::lock_guard<std::mutex> lock(mutex_);
    down_ = true;
    for (auto& [id, waiting] : pending_) {
        waiting->done = true;
        waiting->changed.notify_one();
    }
    pending_.clear();
}

}  // namespace orva
