// The master: root, one thread and one poll loop. It starts the front and
// the workers (server/children.h), replaces workers that end and removes
// the temporaries a killed one's restore left (context/temporary_record.h); checks
// passwords (on the login pool's threads) and keeps the sessions (in the
// session store the workers read); and handles the signals: SIGTERM and
// SIGINT stop (the front answers what is in flight first), SIGHUP reloads.
// API requests never pass through it: the front hands them to the workers
// directly.
#include "server/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "common/log.h"
#include "common/text.h"
#include "common/wipe.h"
#include "config/config.h"
#include "context/temporary_record.h"
#include "identity/system_user.h"
#include "server/access_log.h"
#include "server/channel.h"
#include "server/children.h"
#include "server/known_browser.h"
#include "server/listener.h"
#include "server/login.h"
#include "server/login_pool.h"
#include "server/protocol.h"
#include "server/refusals.h"
#include "server/session_store.h"
#include "server/tls_files.h"
#include "server/web_files.h"

namespace orva {

namespace {

using std::chrono::steady_clock;

// How long the front may take to bind and report ready.
constexpr std::chrono::seconds kStartLimit{10};
// Once the front is gone at a stop, how long the workers get to end on
// their own before they are killed.
constexpr std::chrono::seconds kStopGrace{10};
// How often expired sessions are swept from the store; Use refuses them
// in the meantime all the same.
constexpr std::chrono::seconds kSweepEvery{60};
// Checks that may wait for a thread; past it a login is answered "busy".
// A thousand people who open their browsers at nine o'clock wait; a
// flood past that is refused rather than queued without end.
constexpr size_t kLoginsWaiting = 1024;

void Log(const std::string& line) { LogLine(line); }

unsigned OnlineCores() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? static_cast<unsigned>(cores) : 1;
}

NameLimits NameLimitsOf(const ServerSettings& server) {
    NameLimits limits;
    limits.failures = server.userFailureLimit;
    limits.wait = std::chrono::seconds(server.userLockoutSeconds);
    return limits;
}

SessionLimits LimitsOf(const ServerSettings& server) {
    SessionLimits limits;
    limits.idle = std::chrono::seconds(server.sessionIdleSeconds);
    limits.lifetime = std::chrono::seconds(server.sessionLifetimeSeconds);
    return limits;
}

struct WorkerChild {
    unsigned slot = 0;
    unsigned generation = 0;
    bool retired = false;
};

// A front the master started: the one serving, or one that a reload
// replaced and that ends once it has answered what it holds.
struct FrontChild {
    pid_t pid = 0;                     // 0: reaped
    std::unique_ptr<Channel> channel;  // null: gone
    TakenOnce taken;
    bool ready = false;
    int port = 0;  // where it listens, once ready
};

// What a front starts with.
struct FrontStart {
    FrontSetup setup;
    Listener listener;
    WebFolder folder;
};

class Master {
public:
    Master(std::string configPath, Config config, std::unique_ptr<LoginPool> logins,
           std::unique_ptr<SessionStore> sessions, std::unique_ptr<KnownBrowsers> known,
           int signalFd)
        : configPath_(std::move(configPath)),
          config_(std::move(config)),
          logins_(std::move(logins)),
          sessions_(std::move(sessions)),
          known_(std::move(known)),
          throttle_(std::chrono::steady_clock::now, NameLimitsOf(config_.server)),
          signalFd_(signalFd) {}

    int Run(const std::function<void(const std::string&)>& onListening);

private:
    // Everything a front is set up with under `config`: its settings, the
    // TLS texts read from their files, the listening socket (the one in
    // use when `listen` is the same) and the web folder opened. False with
    // `error` when one of them cannot be had.
    bool PrepareFront(const Config& config, FrontStart& start, std::string& error);
    // Starts a front with what PrepareFront made and waits until it is
    // ready (handling signals meanwhile only at the daemon's start, when
    // no front serves yet). Its id, or 0 with `error` set, the child gone.
    unsigned StartFront(const Config& config, FrontStart start, bool signals, std::string& error);
    bool AwaitReady(unsigned id, bool signals, std::string& error);
    void Serve();
    void Shutdown();

    void HandleSignals();
    void Reload();
    void Reap();
    bool StartWorker(std::string& error);
    unsigned WorkerTarget(const Config& config) const;
    unsigned FrontLoops(const Config& config) const;
    void EnsureWorkers();

    // The channel of front `id`, or null when it is gone.
    Channel* FrontChannel(unsigned id);
    void ReadFront(unsigned id);
    void OnFrontFrame(unsigned id, Frame& frame);
    void OnReady(unsigned id, Ready ready);
    void OnLogin(unsigned id, Login login);
    void OnLogout(unsigned id, Logout logout);
    void OnOverdue(unsigned id, Overdue overdue);
    static const Receipt<Master, unsigned> kFromFront[];
    void OnLoginsDone();
    void Rehash(const std::string& user, const std::string& hash);
    void WriteFronts();
    void StopFronts();
    // Front `id` is gone; the serving one's loss stops the daemon.
    void FrontGone(unsigned id, const std::string& why);

    const std::string configPath_;
    Config config_;
    unsigned generation_ = 0;  // counts reloads
    std::unique_ptr<LoginPool> logins_;
    std::unique_ptr<SessionStore> sessions_;
    std::unique_ptr<KnownBrowsers> known_;
    LoginThrottle throttle_;
    const int signalFd_;
    const unsigned cores_ = OnlineCores();

    Children children_;
    std::map<unsigned, FrontChild> fronts_;
    unsigned serving_ = 0;  // the front that takes new connections; 0: none
    unsigned nextFront_ = 1;
    // What the serving front was set up with, key and socket aside, for a
    // reload to tell whether a new one is needed.
    Json::Value servingSetup_;
    UniqueFd listener_;      // the serving front's listening socket
    std::string listening_;  // the `listen` it was bound for
    std::map<pid_t, WorkerChild> workers_;
    unsigned nextSlot_ = 1;
    // Logins being checked: what the reply and the throttle need, and
    // which front (and its id of the login) the reply goes to.
    struct Checking {
        std::string user;
        std::string client;
        unsigned front = 0;
        uint64_t id = 0;
    };
    std::map<uint64_t, Checking> checking_;
    uint64_t nextCheck_ = 1;

    bool stopping_ = false;
    std::optional<steady_clock::time_point> killAt_;
    steady_clock::time_point nextSweep_ = steady_clock::now() + kSweepEvery;
    int exitStatus_ = 0;
};

// What a front may send the master: Ready once, as it starts; then
// logins, logouts and the jobs past their time.
const Receipt<Master, unsigned> Master::kFromFront[] = {
    {MessageType::Ready, true, Take<Master, Ready, &Master::OnReady, unsigned>,
     "the front sent what breaks the protocol"},
    {MessageType::Login, false, Take<Master, Login, &Master::OnLogin, unsigned>,
     "an unusable login from the front"},
    {MessageType::Logout, false, Take<Master, Logout, &Master::OnLogout, unsigned>,
     "an unusable logout from the front"},
    {MessageType::Overdue, false, Take<Master, Overdue, &Master::OnOverdue, unsigned>,
     "an unusable message from the front"},
};

int Master::Run(const std::function<void(const std::string&)>& onListening) {
    // What a restore left when the whole daemon was killed: no worker of
    // this daemon runs yet, and one of an earlier daemon still running
    // holds its record locked.
    TidyTemporaries(TemporaryRecordFolder(config_.stateDir), Log);
    std::string error;
    FrontStart start;
    if (!PrepareFront(config_, start, error) ||
        StartFront(config_, std::move(start), true, error) == 0) {
        if (!error.empty()) Log(error);
        if (!stopping_) exitStatus_ = 1;
        Shutdown();
        return exitStatus_;
    }
    onListening(std::string(config_.server.tlsCertificate.empty() ? "http" : "https") + "://" +
                servingSetup_["host"].asString() + ":" + std::to_string(fronts_.at(serving_).port));
    EnsureWorkers();
    // For systemd's Type=notify (a no-op without NOTIFY_SOCKET): the
    // service counts as started only now that requests can be served.
    sd_notify(0, "READY=1");
    Serve();
    Shutdown();
    return exitStatus_;
}

// 127.0.0.0/8: only this machine can reach it.
bool IsLoopbackHost(const std::string& host) { return host.rfind("127.", 0) == 0; }

bool Master::PrepareFront(const Config& config, FrontStart& start, std::string& error) {
    FrontSetup& setup = start.setup;
    std::string problem;
    ParseListen(config.listen, setup.host, setup.port, problem);
    if (geteuid() == 0) setup.user = config.server.frontUser;
    setup.threads = FrontLoops(config);
    setup.maxConnections = config.server.maxConnections;
    setup.keepAliveSeconds = config.server.keepAliveSeconds;
    setup.queueLimit = config.server.queueLimit;
    setup.jobTimeoutSeconds = config.server.jobTimeoutSeconds;
    setup.webDir = config.server.wwwDir.empty() ? DefaultWebDir() : config.server.wwwDir;
    setup.trustedProxies = config.server.trustedProxies;
    if (!config.server.tlsCertificate.empty()) {
        if (!ReadTlsFiles(config.server, setup.tlsCertificate, setup.tlsKey, error)) {
            Wipe(setup.tlsKey);
            return false;
        }
    }
    if (listener_.valid() && config.listen == listening_) {
        start.listener.socket.reset(fcntl(listener_.get(), F_DUPFD_CLOEXEC, 0));
    } else {
        start.listener.socket = ListenOn(setup.host, setup.port, error);
    }
    if (!start.listener.socket.valid()) {
        if (error.empty()) error = ErrnoText("cannot share the listening socket");
        Wipe(setup.tlsKey);
        return false;
    }
    start.folder.folder = OpenWebFolder(setup.webDir, error);
    if (!start.folder.folder.valid()) {
        Wipe(setup.tlsKey);
        return false;
    }
    return true;
}

unsigned Master::StartFront(const Config& config, FrontStart start, bool signals,
                            std::string& error) {
    FrontSetup& setup = start.setup;
    if (setup.tlsCertificate.empty() && !IsLoopbackHost(setup.host)) {
        Log("warning: listening on " + config.listen +
            " without TLS: passwords and session cookies cross the network in clear text; "
            "set tls_certificate and tls_private_key, or serve behind a TLS proxy");
    }
    // Made front_user before it runs (root is needed for nothing it does),
    // with room for every connection max_connections allows and its own
    // few: raised while still root, who may raise the hard limit too.
    ChildPrivileges privileges;
    SystemUser user;
    if (!setup.user.empty()) {
        if (!LookUpSystemUser(setup.user, user, error) ||
            !GroupsOf(user, privileges.groups, error)) {
            error = "front_user: " + error;
            Wipe(setup.tlsKey);
            return 0;
        }
        privileges.drop = true;
        privileges.uid = user.uid;
        privileges.gid = user.gid;
    }
    if (getrlimit(RLIMIT_NOFILE, &privileges.files) == 0) {
        const rlim_t wanted = static_cast<rlim_t>(setup.maxConnections) + 64;
        if (privileges.files.rlim_max < wanted && geteuid() == 0) {
            privileges.files.rlim_max = wanted;
        }
        privileges.files.rlim_cur = std::min(wanted, privileges.files.rlim_max);
        privileges.limitFiles = true;
    }
    UniqueFd ours;
    const pid_t pid = children_.Spawn("front", ours, error, privileges);
    if (pid < 0) {
        Wipe(setup.tlsKey);
        return 0;
    }
    const unsigned id = nextFront_++;
    FrontChild& front = fronts_[id];
    front.pid = pid;
    front.channel = std::make_unique<Channel>(std::move(ours));
    // The socket stays the master's too, for a reload that keeps `listen`.
    UniqueFd kept(fcntl(start.listener.socket.get(), F_DUPFD_CLOEXEC, 0));
    Send(*front.channel, setup);
    Send(*front.channel, std::move(start.listener));
    Send(*front.channel, std::move(start.folder));
    Wipe(setup.tlsKey);
    // At the start the new front serves at once: its loss while starting
    // stops the daemon, as ever.
    if (signals) serving_ = id;
    if (!AwaitReady(id, signals, error)) {
        if (fronts_.count(id) != 0) FrontGone(id, "");
        const auto left = fronts_.find(id);
        if (left != fronts_.end() && left->second.pid != 0) {
            children_.Signal(left->second.pid, SIGKILL);
        }
        return 0;
    }
    serving_ = id;
    servingSetup_ = FrontSetupFields(setup);
    listener_ = std::move(kept);
    listening_ = config.listen;
    return id;
}

bool Master::AwaitReady(unsigned id, bool signals, std::string& error) {
    const auto deadline = steady_clock::now() + kStartLimit;
    while (!stopping_) {
        WriteFronts();
        Channel* channel = FrontChannel(id);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0 || channel == nullptr) {
            if (error.empty()) {
                error = channel == nullptr ? "the front ended before it was ready"
                                           : "the front did not report ready within " +
                                                 std::to_string(kStartLimit.count()) + " s";
            }
            return false;
        }
        pollfd entries[] = {{channel->fd(), POLLIN, 0}, {signalFd_, POLLIN, 0}};
        if (poll(entries, signals ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            error = ErrnoText("poll");
            return false;
        }
        if (signals && entries[1].revents != 0) HandleSignals();
        channel = FrontChannel(id);
        if (channel == nullptr) {
            error = "the front ended before it was ready";
            return false;
        }
        if (entries[0].revents == 0) continue;
        const Channel::Io io = channel->Fill();
        Frame frame;
        bool broken = false;
        if (channel->Next(frame, broken)) {
            // Ready comes first, before the front reads from the network.
            if (frame.type != static_cast<uint8_t>(MessageType::Ready) ||
                Deliver(kFromFront, fronts_.at(id).taken, "", *this, frame, id) != nullptr) {
                error = "the front sent what breaks the protocol";
                return false;
            }
            return true;
        }
        if (broken || io == Channel::Io::Closed || io == Channel::Io::Broken) {
            // The front said why on stderr.
            error.clear();
            return false;
        }
    }
    return false;
}

Channel* Master::FrontChannel(unsigned id) {
    const auto found = fronts_.find(id);
    return found == fronts_.end() ? nullptr : found->second.channel.get();
}

void Master::Serve() {
    while (FrontChannel(serving_) != nullptr || !children_.empty()) {
        WriteFronts();
        std::vector<pollfd> entries = {{signalFd_, POLLIN, 0}, {logins_->ReadyFd(), POLLIN, 0}};
        std::vector<unsigned> polled;
        for (const auto& [id, front] : fronts_) {
            if (!front.channel) continue;
            entries.push_back(
                {front.channel->fd(),
                 static_cast<short>(POLLIN | (front.channel->Pending() ? POLLOUT : 0)), 0});
            polled.push_back(id);
        }
        auto wake = nextSweep_;
        if (killAt_) wake = std::min(wake, *killAt_);
        const auto left = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - steady_clock::now())
                   .count());
        if (poll(entries.data(), entries.size(), static_cast<int>(left)) < 0 && errno != EINTR) {
            Log(ErrnoText("poll"));
            exitStatus_ = 1;
            return;
        }
        if (entries[0].revents != 0) HandleSignals();
        if (entries[1].revents != 0) OnLoginsDone();
        for (size_t i = 0; i < polled.size(); ++i) {
            if (entries[2 + i].revents != 0) ReadFront(polled[i]);
        }
        const auto now = steady_clock::now();
        if (now >= nextSweep_) {
            sessions_->Sweep();
            nextSweep_ = now + kSweepEvery;
        }
        if (killAt_ && now >= *killAt_) {
            Log("children still running " + std::to_string(kStopGrace.count()) +
                " s after the stop; killing them");
            children_.SignalAll(SIGKILL);
            killAt_.reset();
        }
        if (stopping_ && FrontChannel(serving_) == nullptr && children_.empty()) return;
    }
}

// At a stop: no front takes a new connection, and once the fronts closed
// their copies the port is closed, so that a client is refused at once
// rather than left in the backlog.
void Master::StopFronts() {
    listener_.reset();
    for (auto& [id, front] : fronts_) {
        if (front.channel) Send(*front.channel, Stop{});
    }
}

void Master::HandleSignals() {
    signalfd_siginfo info;
    bool child = false;
    while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (info.ssi_signo) {
            case SIGTERM:
            case SIGINT:
                if (!stopping_) {
                    stopping_ = true;
                    sd_notify(0, "STOPPING=1");
                    StopFronts();
                }
                break;
            case SIGHUP:
                sd_notify(0, "RELOADING=1");
                Reload();
                sd_notify(0, "READY=1");
                break;
            case SIGCHLD: child = true; break;
            default: break;
        }
    }
    if (child) Reap();
}

void Master::Reap() {
    for (const auto& [pid, status] : children_.Reap()) {
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const auto front =
            std::find_if(fronts_.begin(), fronts_.end(),
                         [pid = pid](const auto& entry) { return entry.second.pid == pid; });
        if (front != fronts_.end()) {
            const unsigned id = front->first;
            front->second.pid = 0;
            if (!clean) {
                const bool sandbox = WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
                Log("the front ended: " + DescribeEnd(status) +
                    (sandbox ? " (SIGSYS: a system call its sandbox does not allow; "
                               "ORVA_SANDBOX_TRAP=1 in the daemon's environment names it)"
                             : ""));
            }
            FrontGone(id, stopping_ || id != serving_ ? "" : "the front ended unexpectedly");
            continue;
        }
        const auto found = workers_.find(pid);
        if (found == workers_.end()) continue;
        workers_.erase(found);
        if (!clean && !stopping_) {
            Log("worker " + std::to_string(pid) + " ended: " + DescribeEnd(status));
        }
        // A worker killed in the middle of a restore left its temporaries.
        if (!clean) TidyTemporaries(TemporaryRecordFolder(config_.stateDir), Log);
    }
    if (!stopping_) EnsureWorkers();
}

bool Master::StartWorker(std::string& error) {
    WorkerSetup setup;
    setup.slot = nextSlot_++;
    setup.config = ConfigTextWithoutSecrets(config_);
    setup.key = sessions_->key();
    setup.store.reset(dup(sessions_->fd()));
    UniqueFd ours;
    const pid_t pid = children_.Spawn("worker", ours, error);
    if (pid < 0) return false;
    const unsigned slot = setup.slot;
    {
        // The setup goes first on the worker's channel; then the channel
        // goes to the serving front, which from then on talks to the worker
        // alone.
        Channel channel(std::move(ours));
        Send(channel, std::move(setup));
        if (!channel.FlushAll()) {
            error = "cannot send the worker its setup";
            children_.Signal(pid, SIGKILL);
            return false;
        }
        AddWorker added;
        added.slot = slot;
        added.channel.reset(dup(channel.fd()));
        if (Channel* front = FrontChannel(serving_)) Send(*front, std::move(added));
    }
    workers_[pid] = {slot, generation_, false};
    return true;
}

unsigned Master::WorkerTarget(const Config& config) const {
    return config.server.workers > 0 ? config.server.workers : cores_;
}

// The front's event loops: one per three cores unless set, since a small
// request costs the front about as much as its worker and the client and
// the kernel's network work need the rest (as measured); never more than
// there are workers, so that each loop has one of its own.
unsigned Master::FrontLoops(const Config& config) const {
    const unsigned asked = config.server.frontThreads != 0 ? config.server.frontThreads
                                                           : std::clamp(cores_ / 3, 1u, 8u);
    return std::max(1u, std::min(asked, WorkerTarget(config)));
}

void Master::EnsureWorkers() {
    if (stopping_ || FrontChannel(serving_) == nullptr) return;
    const unsigned target = WorkerTarget(config_);
    unsigned current = 0;
    for (const auto& entry : workers_) {
        if (!entry.second.retired) ++current;
    }
    for (; current < target; ++current) {
        std::string error;
        if (!StartWorker(error)) {
            Log(error);
            return;
        }
    }
}

void Master::Reload() {
    // A SIGHUP while the first front starts: there is nothing to replace yet.
    const auto current = fronts_.find(serving_);
    if (current == fronts_.end() || !current->second.ready) {
        Log("reload refused, the configuration in use stays: the front is still starting");
        return;
    }
    Config fresh;
    std::string error;
    if (!LoadConfig(configPath_, fresh, error)) {
        Log("reload refused, the configuration in use stays: " + error);
        return;
    }
    // The front is set up once, when it starts: when any of its settings
    // changed (the TLS certificate's text among them), a new front takes
    // over, and the one in use ends as at a stop, once it has answered
    // what it holds. The settings are compared whole, so that none is
    // left out.
    FrontStart start;
    if (!PrepareFront(fresh, start, error)) {
        Log("reload refused, the configuration in use stays: " + error);
        return;
    }
    const unsigned before = serving_;
    const bool replace = FrontSetupFields(start.setup) != servingSetup_;
    if (replace) {
        if (StartFront(fresh, std::move(start), false, error) == 0) {
            Log("reload refused, the configuration in use stays: a new front could not start" +
                (error.empty() ? std::string() : ": " + error));
            return;
        }
        if (Channel* old = FrontChannel(before)) Send(*old, Stop{});
        Log(std::string("reload: a new front serves on ") +
            (fresh.server.tlsCertificate.empty() ? "http" : "https") + "://" +
            servingSetup_["host"].asString() + ":" + std::to_string(fronts_.at(serving_).port) +
            " with the changed settings; the one before ends once it has answered what it holds");
    } else {
        Wipe(start.setup.tlsKey);
    }
    // A user who is gone, or whose password changed, loses every session:
    // a changed password locks out whoever learnt the old one.
    const Config& was = config_;
    // A system account is looked up again at each request instead; a
    // change of where accounts come from ends every session.
    sessions_->EndWhere([&was, &fresh](const std::string& user) {
        if (was.accounts.source != fresh.accounts.source) return true;
        if (fresh.accounts.source == AccountSource::System) return false;
        const UserEntry* then = was.FindUser(user);
        const UserEntry* now = fresh.FindUser(user);
        return now == nullptr || then == nullptr || then->passwordHash != now->passwordHash;
    });
    const bool standIn = logins_->Reload(fresh, error);
    config_ = std::move(fresh);
    ++generation_;
    sessions_->SetLimits(LimitsOf(config_.server));
    throttle_.SetNameLimits(NameLimitsOf(config_.server));
    // The stand-in follows the hashes in use; the old one serves on if
    // libcrypt cannot make a new one. Logins being checked are answered as
    // ever: the pool stays.
    if (!standIn) Log("reload: keeping the previous stand-in hash: " + error);
    // Every worker of the old configuration takes no new job; its front
    // closes it once its job is answered (a replaced front closes them all
    // as it ends), and new ones go to the serving front.
    for (auto& [pid, worker] : workers_) {
        if (worker.retired) continue;
        worker.retired = true;
        RetireWorker retire;
        retire.slot = worker.slot;
        if (Channel* front = FrontChannel(before)) Send(*front, retire);
    }
    EnsureWorkers();
    Log("configuration reloaded from " + configPath_);
}

void Master::ReadFront(unsigned id) {
    Channel* channel = FrontChannel(id);
    if (channel == nullptr) return;
    const Channel::Io io = channel->Fill();
    Frame frame;
    bool broken = false;
    while ((channel = FrontChannel(id)) != nullptr && channel->Next(frame, broken)) {
        OnFrontFrame(id, frame);
    }
    if (channel == nullptr) return;
    if (broken) return FrontGone(id, "the front sent what breaks the protocol");
    if (io == Channel::Io::Closed || io == Channel::Io::Broken) FrontGone(id, "");
}

void Master::OnFrontFrame(unsigned id, Frame& frame) {
    if (const char* broken =
            Deliver(kFromFront, fronts_.at(id).taken, "the front sent a message it may not send",
                    *this, frame, id)) {
        FrontGone(id, broken);
    }
}

void Master::OnReady(unsigned id, Ready ready) {
    FrontChild& front = fronts_.at(id);
    front.ready = true;
    front.port = ready.port;
}

void Master::OnLogout(unsigned id, Logout logout) {
    LogoutReply reply;
    reply.id = logout.id;
    // Ended in the store before the answer: no worker accepts the session
    // once the client hears it is over.
    reply.user = sessions_->End(logout.session).value_or("");
    Wipe(logout.session);
    Send(*FrontChannel(id), reply);
}

void Master::OnOverdue(unsigned, Overdue overdue) {
    for (auto& [pid, worker] : workers_) {
        if (worker.slot != overdue.slot) continue;
        // Replaced once reaped.
        children_.Signal(pid, SIGKILL);
    }
}

void Master::OnLogin(unsigned id, Login login) {
    LoginReply reply;
    reply.id = login.id;
    if (stopping_) {
        reply.status = kShuttingDown.httpStatus;
        reply.code = kShuttingDown.code;
    } else if (!throttle_.Allows(login.user, login.client,
                                 known_->Vouches(login.knownBrowser, login.user))) {
        reply.status = kTooManyFailures.httpStatus;
        reply.code = kTooManyFailures.code;
    } else {
        const UserEntry* entry = config_.FindUser(login.user);
        std::optional<UserEntry> user;
        if (entry != nullptr) user = *entry;
        // Each front numbers its own logins: the check has a number of the
        // master's.
        const uint64_t check = nextCheck_++;
        if (logins_->Submit(check, login.user, std::move(user), std::move(login.password))) {
            checking_[check] = {login.user, login.client, id, login.id};
            return;
        }
        reply.status = kBusy.httpStatus;
        reply.code = kBusy.code;
    }
    Wipe(login.password);
    Send(*FrontChannel(id), reply);
}

void Master::OnLoginsDone() {
    for (const LoginPool::Result& result : logins_->TakeResults()) {
        const auto found = checking_.find(result.id);
        if (found == checking_.end()) continue;
        const Checking checked = found->second;
        checking_.erase(found);
        LoginReply reply;
        reply.id = checked.id;
        std::string error;
        if (result.timedOut) {
            // Counted as a failure: a stack that is slow only on a wrong
            // password must not make guesses free.
            throttle_.Failed(checked.user, checked.client);
            Log("the PAM check of " + QuotedForLog(checked.user) + " took longer than " +
                std::to_string(config_.accounts.pamTimeoutSeconds) + " s; login refused");
            reply.status = kInternalError.httpStatus;
            reply.code = kInternalError.code;
        } else if (!result.ok) {
            throttle_.Failed(checked.user, checked.client);
            reply.status = kLoginFailed.httpStatus;
            reply.code = kLoginFailed.code;
        } else if (!sessions_->Add(checked.user, reply.session, error)) {
            Log("cannot make a session: " + error);
            reply.status = kInternalError.httpStatus;
            reply.code = kInternalError.code;
        } else {
            throttle_.Succeeded(checked.user, checked.client);
            reply.status = 200;
            reply.code = 0;
            reply.knownBrowser = known_->Issue(checked.user);
            if (!result.rehash.empty()) Rehash(checked.user, result.rehash);
        }
        // A front that went meanwhile has no one to tell.
        if (Channel* front = FrontChannel(checked.front)) Send(*front, reply);
        Wipe(reply.session);
    }
}

// A password that checked out against a hash of an older or cheaper method
// is stored again with the current one: in time every hash costs what the
// stand-in costs, and no timing tells a user with an old hash from none.
// The configuration in use takes the new hash too, so that the next reload
// sees no changed password (which would end the user's sessions).
void Master::Rehash(const std::string& user, const std::string& hash) {
    // Only over the hash the password was checked against: an
    // administrator who set a new password in the file meanwhile (not yet
    // reloaded) keeps it.
    const UserEntry* checked = config_.FindUser(user);
    if (checked == nullptr) return;
    const std::string old = checked->passwordHash;
    std::string error;
    if (!StorePasswordHash(configPath_, user, hash, error, &old)) {
        Log("cannot store a current hash for " + QuotedForLog(user) + ": " + error);
        return;
    }
    for (UserEntry& entry : config_.users) {
        if (entry.name == user) entry.passwordHash = hash;
    }
    Log("stored the password of " + QuotedForLog(user) + " with the current hash method");
}

void Master::WriteFronts() {
    std::vector<unsigned> broken;
    for (const auto& [id, front] : fronts_) {
        if (front.channel && front.channel->Flush() == Channel::Io::Broken) broken.push_back(id);
    }
    for (const unsigned id : broken) FrontGone(id, "cannot write to the front");
}

void Master::FrontGone(unsigned id, const std::string& why) {
    const auto found = fronts_.find(id);
    if (found == fronts_.end()) return;
    FrontChild& front = found->second;
    front.channel.reset();
    if (front.pid != 0 && !why.empty()) children_.Signal(front.pid, SIGKILL);
    if (front.pid == 0) fronts_.erase(found);
    // A replaced front going is the end it was told to make; a new one
    // that failed to start leaves the serving one.
    if (id != serving_) {
        if (!why.empty()) Log(why + "; the front in use serves on");
        return;
    }
    if (!why.empty() && !stopping_) Log(why + "; stopping");
    if (!stopping_ && !why.empty()) exitStatus_ = 1;
    // Without the front no request comes: the workers see their channels
    // close and end; the master follows.
    if (!stopping_) {
        stopping_ = true;
        if (why.empty()) exitStatus_ = 1;
        StopFronts();
    }
    if (!killAt_) killAt_ = steady_clock::now() + kStopGrace;
}

void Master::Shutdown() {
    StopFronts();
    stopping_ = true;
    if (!killAt_) killAt_ = steady_clock::now() + kStopGrace;
    while (!children_.empty()) {
        WriteFronts();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*killAt_ - steady_clock::now())
                .count();
        if (left <= 0) {
            children_.SignalAll(SIGKILL);
            killAt_ = steady_clock::now() + kStopGrace;
        }
        std::vector<pollfd> entries = {{signalFd_, POLLIN, 0}};
        std::vector<unsigned> polled;
        for (const auto& [id, front] : fronts_) {
            if (!front.channel) continue;
            entries.push_back({front.channel->fd(), POLLIN, 0});
            polled.push_back(id);
        }
        poll(entries.data(), entries.size(), static_cast<int>(std::max<long long>(left, 0)));
        HandleSignals();
        for (size_t i = 0; i < polled.size(); ++i) {
            if (entries[1 + i].revents != 0) ReadFront(polled[i]);
        }
    }
}

}  // namespace

int RunDaemon(const std::string& configPath,
              const std::function<void(const std::string& url)>& onListening) {
    Config config;
    std::string error;
    if (!LoadConfig(configPath, config, error)) {
        Log(error);
        return 2;
    }
    if (geteuid() == 0) {
        SystemUser user;
        if (!LookUpSystemUser(config.server.frontUser, user, error)) {
            Log(config.path + ": front_user: " + error);
            return 2;
        }
    }
    // Blocked before any thread or child exists (a thread that has them
    // unblocked would take a SIGTERM with its default action), taken from
    // the signalfd in the poll loop; children unblock them.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&handled, number);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &handled, &previous);
    std::signal(SIGPIPE, SIG_IGN);
    const UniqueFd signalFd(signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signalFd.valid()) {
        Log(ErrnoText("signalfd"));
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return 1;
    }

    // At least two: a PAM check that hangs until its time limit must not
    // hold every login.
    std::unique_ptr<LoginPool> logins =
        LoginPool::Create(config, std::max(2u, std::min(4u, OnlineCores())), kLoginsWaiting, error);
    std::unique_ptr<SessionStore> sessions =
        logins ? SessionStore::Create(LimitsOf(config.server), error) : nullptr;
    std::unique_ptr<KnownBrowsers> known =
        sessions ? KnownBrowsers::Open(config.stateDir, error) : nullptr;
    int status = 1;
    if (!logins || !sessions || !known) {
        Log(error);
    } else {
        Master master(configPath, std::move(config), std::move(logins), std::move(sessions),
                      std::move(known), signalFd.get());
        status = master.Run(onListening);
    }
    // Signals that came after the stop are taken here, not delivered with
    // their default action once unblocked (a late SIGHUP would kill the
    // caller, `orva demo` before it removes its tree).
    signalfd_siginfo info;
    while (read(signalFd.get(), &info, sizeof info) > 0) {
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

}  // namespace orva
