#include "server/front_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <utility>

#include <boost/beast/core.hpp>

#include "common/log.h"
#include "server/access_log.h"
#include "server/front_connection.h"
#include "server/front_http.h"
#include "server/refusals.h"

namespace orva {

namespace {

std::vector<std::unique_ptr<asio::io_context>> MakeLoops(unsigned count) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // Each loop is run by one thread, which Asio is told: it takes no lock
    // a single thread does not need.
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    return loops;
}

}  // namespace

Front::Front(unsigned loops, std::unique_ptr<Channel> master, const FrontSetup& setup)
    : setup_(setup),
      loops_(MakeLoops(loops)),
      strand_(asio::make_strand(*loops_[0])),
      acceptor_(*loops_[0]),
      acceptPause_(*loops_[0]),
      stops_(*loops_[0], SIGTERM, SIGINT),
      master_(std::move(master)),
      masterWait_(strand_, ::dup(master_->fd())) {
    shared_.overdue = [this](unsigned slot) {
        asio::post(strand_, [this, slot] {
            if (!masterUp_) return;
            Overdue overdue;
            overdue.slot = slot;
            Send(*master_, overdue);
            FlushMaster();
        });
    };
    shared_.answered = [this] { asio::post(strand_, [this] { MaybeEnd(); }); };
    shared_.queueLimit = setup.queueLimit;
    for (const auto& loop : loops_) {
        running_.push_back(asio::make_work_guard(*loop));
        dispatchers_.push_back(std::make_unique<Dispatcher>(
            *loop, std::chrono::seconds(setup.jobTimeoutSeconds), shared_));
    }
}

bool Front::Listen(UniqueFd listener, int& port, std::string& error) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    beast::error_code failed;
    if (!listener.valid() ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = "the master handed no listening socket";
        return false;
    }
    acceptor_.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.release(),
                     failed);
    if (!failed) port = acceptor_.local_endpoint(failed).port();
    if (failed) {
        error = "cannot accept on the listening socket: " + failed.message();
        return false;
    }
    return true;
}

bool Front::ReportReady(int port) {
    Ready ready;
    ready.port = port;
    Send(*master_, ready);
    return master_->FlushAll();
}

void Front::Run() {
    spare_.reset(::dup(masterWait_.native_handle()));
    // SIGTERM and SIGINT (a terminal's Ctrl-C reaches the whole process
    // group) stop it as the master's Stop does.
    stops_.async_wait([this](beast::error_code error, int) {
        if (!error) BeginStop();
    });
    Accept();
    asio::post(strand_, [this] { ReadMaster(); });
    std::vector<std::thread> threads;
    for (size_t i = 1; i < loops_.size(); ++i) {
        threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
    loops_[0]->run();
    for (std::thread& thread : threads) thread.join();
}

void Front::Opened(Connection* connection) {
    const std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections_.insert(connection);
}

std::vector<MetricFamily> Front::Metrics() const {
    FrontNow now;
    now.connections = open_.load();
    for (const auto& dispatcher : dispatchers_) {
        const unsigned workers = dispatcher->workers();
        now.workers += workers;
        now.busy += workers - std::min(workers, dispatcher->idle());
    }
    now.queued = shared_.queued.load();
    return counters_.Families(now);
}

void Front::Closed(Connection* connection) {
    {
        const std::lock_guard<std::mutex> lock(connectionsMutex_);
        connections_.erase(connection);
    }
    --open_;
}

// New connections go to the loops in turn. A connection's handlers run on
// its loop's one thread, one at a time, without a strand: a strand would
// only order what that thread orders already, at a lock and a hand-over
// per handler.
void Front::Accept() {
    const unsigned loop = nextLoop_;
    nextLoop_ = (nextLoop_ + 1) % static_cast<unsigned>(loops_.size());
    acceptor_.async_accept(loops_[loop]->get_executor(), [this, loop](beast::error_code error,
                                                                      tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (error == asio::error::no_descriptors && spare_.valid()) {
            // Out of descriptors: the one kept spare makes room to tell the
            // next client so, and is kept again.
            spare_.reset();
            UniqueFd client(::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.valid()) {
                tcp::socket refused(*loops_[0]);
                beast::error_code ignored;
                refused.assign(tcp::v4(), client.release(), ignored);
                RefuseConnection(std::move(refused));
            }
            spare_.reset(::dup(masterWait_.native_handle()));
        }
        if (error) {
            // Out of descriptors (or memory): accepting again at once would
            // spin on the same failure and starve every connection being
            // served. Those waiting stay in the backlog a moment.
            acceptPause_.expires_after(std::chrono::milliseconds(50));
            acceptPause_.async_wait([this](beast::error_code stopped) {
                if (!stopped) Accept();
            });
            return;
        }
        if (open_.load() >= setup_.maxConnections) {
            RefuseConnection(std::move(socket));
        } else {
            ++open_;
            std::make_shared<Connection>(std::move(socket), *this, loop, tls_)->Start();
        }
        Accept();
    });
}

// Past max_connections a new client is told so at once, and let go: its
// request is not read.
void Front::RefuseConnection(tcp::socket socket) {
    beast::error_code ignored;
    const std::string peer = socket.remote_endpoint(ignored).address().to_string();
    socket.non_blocking(true, ignored);
    SendRefusal(socket.native_handle(), "503 Service Unavailable", kBusy, "");
    socket.close(ignored);
    LogLine(AccessLine(peer, "", "connection", kBusy.code, 0));
}

// A job stays on its connection's loop if a worker there is idle; else it
// goes to a loop that has one; else it waits on its own loop, or on the
// first that has workers at all if its own has none (they were retired).
void Front::SubmitJob(unsigned loop, Job job, Done done) {
    const std::string what = job.metrics ? std::string("request=\"GET /metrics\"")
                                         : "api=" + QuotedForLog(job.api) +
                                               " method=" + QuotedForLog(job.method) +
                                               " version=" + std::to_string(job.version);
    Dispatcher* target = dispatchers_[loop].get();
    const auto first = [&](auto has) -> Dispatcher* {
        for (const auto& other : dispatchers_) {
            if (has(*other)) return other.get();
        }
        return nullptr;
    };
    if (target->idle() == 0) {
        if (Dispatcher* idle = first([](const Dispatcher& d) { return d.idle() > 0; })) {
            target = idle;
        } else if (target->workers() == 0) {
            if (Dispatcher* staffed = first([](const Dispatcher& d) { return d.workers() > 0; })) {
                target = staffed;
            }
        }
    }
    target->Submit(std::move(job), std::move(what), std::move(done));
}

// A login's or logout's reply is the end of it: answered, and forgotten.
void Front::BeginStop() {
    asio::post(strand_, [this] {
        if (shared_.stopping) return;
        StopTaking();
        MaybeEnd();
    });
}

// No new connection, and none kept open that waits for a request.
void Front::StopTaking() {
    shared_.stopping = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    acceptPause_.cancel();
    // Owners taken under the lock and used after it: the last owner's
    // release ends the connection, whose destructor takes the lock itself.
    std::vector<std::shared_ptr<Connection>> live;
    {
        const std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (Connection* connection : connections_) {
            // One whose last owner is letting go is closing already.
            if (std::shared_ptr<Connection> owner = connection->weak_from_this().lock()) {
                live.push_back(std::move(owner));
            }
        }
    }
    for (const std::shared_ptr<Connection>& connection : live) connection->CloseIfIdle();
}

// Once stopping with every job and login answered: the workers' channels
// close (they end), and with them the last work of the event loops.
void Front::MaybeEnd() {
    if (!shared_.stopping || ended_ || shared_.inFlight.load() != 0 || !logins_.empty()) return;
    ended_ = true;
    for (const auto& dispatcher : dispatchers_) dispatcher->End();
    beast::error_code ignored;
    masterWait_.close(ignored);
    masterUp_ = false;
    stops_.cancel(ignored);
    for (auto& running : running_) running.reset();
}

}  // namespace orva
