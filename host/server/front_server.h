// The front's life: its event loops (one thread each), the listening
// socket and the connections accepted on it, the worker channels the
// master hands it (a dispatcher per loop, front_dispatch.h), and the stop,
// which answers what is in flight first. Its side of the master's channel
// (logins, logouts, workers, TLS, the stop) is front_master.cpp. A
// connection sees it only as its FrontPort.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include "base/unique_fd.h"
#include "server/channel.h"
#include "server/front_counters.h"
#include "server/front_dispatch.h"
#include "server/front_port.h"
#include "server/front_reply.h"
#include "server/protocol.h"
#include "server/web_files.h"
#include "server/zip_slots.h"

namespace orva {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class Front : public FrontPort {
public:
    Front(unsigned loops, std::unique_ptr<Channel> master, const FrontSetup& setup);

    // Accepts on `listener` (the master's socket); `port` is where it listens.
    bool Listen(UniqueFd listener, int& port, std::string& error);
    bool ReportReady(int port);
    // Runs every loop, one thread each, until the front has ended.
    void Run();
    int status() const { return status_; }

    // From any connection's loop: the reply comes through `done`. A job
    // stays on the connection's own loop unless that one has no idle
    // worker and another has.
    void SubmitJob(unsigned loop, Job job, Done done) override;
    void SubmitLogin(Login login, Done done) override;
    void SubmitLogout(Logout logout, Done done) override;
    void BeginStop();

    bool stopping() const override { return shared_.stopping.load(); }
    bool Trusts(const std::string& peer) const override {
        return std::find(setup_.trustedProxies.begin(), setup_.trustedProxies.end(), peer) !=
               setup_.trustedProxies.end();
    }
    // TLS's context for new connections, set once, before Run.
    void UseTls(std::shared_ptr<asio::ssl::context> tls) { tls_ = std::move(tls); }
    // Set once, before Run.
    void Serve(WebFiles files) { files_ = std::move(files); }
    const WebFiles& files() const override { return files_; }
    std::chrono::seconds keepAlive() const override {
        return std::chrono::seconds(setup_.keepAliveSeconds);
    }
    void Opened(Connection* connection) override;
    void Closed(Connection* connection) override;
    void Count(CountedRoute route, unsigned status,
               std::chrono::steady_clock::duration took) override {
        counters_.Answered(route, status, took);
    }
    std::vector<MetricFamily> Metrics() const override;
    // The bounds count the workers the front holds now, on every loop.
    std::unique_ptr<ZipSlots::Held> TakeZipSlot(const std::string& user) override {
        unsigned workers = 0;
        for (const auto& dispatcher : dispatchers_) workers += dispatcher->workers();
        return zipSlots_.Take(user, workers);
    }

private:
    struct PendingLogin {
        Done done;
        std::string user;  // the login's name, or empty for a logout
        bool logout = false;
    };

    void Accept();
    void RefuseConnection(tcp::socket socket);
    void ReadMaster();
    void OnMasterFrame(Frame& frame);
    void OnLoginReply(LoginReply reply);
    void OnLogoutReply(LogoutReply reply);
    void OnAddWorker(AddWorker added);
    void OnRetireWorker(RetireWorker retired);
    void OnStop(Stop stop);
    static const Receipt<Front> kFromMaster[];
    void AnswerLogin(std::map<uint64_t, PendingLogin>::iterator found, Reply answer);
    void FlushMaster();
    void StopTaking();
    void MaybeEnd();
    void MasterGone(const std::string& why);

    const FrontSetup setup_;
    WebFiles files_;
    std::shared_ptr<asio::ssl::context> tls_;
    // First, so that a connection still held when the loops go (their
    // handlers own connections) can still say it closed.
    std::atomic<unsigned> open_{0};
    FrontCounters counters_;
    ZipSlots zipSlots_;
    std::mutex connectionsMutex_;
    std::set<Connection*> connections_;
    // Loop 0 also holds the listening socket, the master's channel, the
    // logins and the stop, on strand_.
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> running_;
    Dispatcher::Shared shared_;
    std::vector<std::unique_ptr<Dispatcher>> dispatchers_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer acceptPause_;
    unsigned nextLoop_ = 0;
    UniqueFd spare_;  // a descriptor kept for when none is left
    asio::signal_set stops_;
    std::unique_ptr<Channel> master_;
    asio::posix::stream_descriptor masterWait_;

    // Used on strand_ only.
    bool masterWriting_ = false;
    bool masterUp_ = true;
    std::map<unsigned, Dispatcher*> owners_;  // which dispatcher holds a worker slot
    std::map<uint64_t, PendingLogin> logins_;
    TakenOnce fromMaster_;
    uint64_t nextId_ = 1;
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace orva
