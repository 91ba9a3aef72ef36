// The front's one connection to the master. Any number of handler threads
// call at once: each message gets a fresh numeric "id" and is written whole
// under a mutex; one reader thread hands each reply to the call waiting for
// its id. Once the master closes its end, or sends what is not a reply,
// every waiting and every later call fails at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <json/value.h>

namespace orva {

// What the master answered: the HTTP status, the body for the client, and
// for a good login the session id.
struct MasterReply {
    int status = 0;
    Json::Value body;
    std::string session;
};

class MasterLink {
public:
    // `fd`: the connected socket; the link does not close it.
    explicit MasterLink(int fd) : fd_(fd) {}
    MasterLink(const MasterLink&) = delete;
    MasterLink& operator=(const MasterLink&) = delete;

    // Sends `message` (a frame of wire.h, without its "id") and waits for
    // the reply. False when the link is down or goes down before the reply.
    bool Call(Json::Value message, MasterReply& reply);

    // The reader thread's work: reads replies until the master closes the
    // socket, sends a frame that breaks the contract, or Stop() ends it;
    // then fails every waiting call and calls `onDown`. True when the link
    // ended cleanly (closed or stopped), false when the master broke it.
    bool ReadReplies(const std::function<void()>& onDown);

    // Ends ReadReplies (shuts the socket down); for when the front is done.
    void Stop();

private:
    struct Pending {
        bool done = false;
        bool answered = false;
        MasterReply reply;
        std::condition_variable changed;
    };

    void FailAll();

    const int fd_;
    std::mutex writeMutex_;  // one frame at a time on the socket
    std::mutex mutex_;       // guards everything below
    bool down_ = false;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Pending*> pending_;
};

}  // namespace orva
