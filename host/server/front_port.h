// What a connection may ask of the front it belongs to, and no more: hand
// on a job, a login or a logout; whether the front is stopping; whom it
// trusts as a proxy; its web files, its keep-alive limit and its zip
// slots; that the connection opened or closed (for the stop, which
// closes the idle ones); and what it answered, for the metrics
// (front_counters.h), and what the front counted so far. The front (front_server.h) is its one maker.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/front_counters.h"
#include "server/front_reply.h"
#include "server/protocol.h"
#include "server/web_files.h"
#include "server/zip_slots.h"

namespace orva {

class Connection;

class FrontPort {
public:
    virtual ~FrontPort() = default;

    // From any connection's loop; the reply comes through `done`. `loop`
    // is the connection's event loop, where its job stays if it can.
    virtual void SubmitJob(unsigned loop, Job job, Done done) = 0;
    virtual void SubmitLogin(Login login, Done done) = 0;
    virtual void SubmitLogout(Logout logout, Done done) = 0;

    virtual bool stopping() const = 0;
    virtual bool Trusts(const std::string& peer) const = 0;
    virtual const WebFiles& files() const = 0;
    virtual std::chrono::seconds keepAlive() const = 0;
    // A slot for one of `user`'s folder zips (zip_slots.h); null past a bound.
    virtual std::unique_ptr<ZipSlots::Held> TakeZipSlot(const std::string& user) = 0;

    virtual void Opened(Connection* connection) = 0;
    virtual void Closed(Connection* connection) = 0;

    // From any thread.
    virtual void Count(CountedRoute route, unsigned status,
                       std::chrono::steady_clock::duration took) = 0;
    virtual std::vector<MetricFamily> Metrics() const = 0;
};

}  // namespace orva
