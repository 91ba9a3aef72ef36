// The master: root, one thread and one poll loop. It starts the front and
// the workers (server/children.h), replaces workers that end and removes
// the temporaries a killed one's restore left (context/temporary_record.h); checks
// passwords (on the login pool's threads) and keeps the sessions (in the
// session store the workers read); and handles the signals: SIGTERM and
// SIGINT stop (the front answers what is in flight first), SIGHUP reloads.
// API requests never pass through it: the front hands them to the workers
// directly.
#include "server/daemon.h"

#include <poll.h>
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
    bool StartFront(std::string& error);
    bool AwaitReady(int& port, std::string& error);
    void Serve();
    void Shutdown();

    void HandleSignals();
    void Reload();
    void Reap();
    bool StartWorker(std::string& error);
    unsigned WorkerTarget(const Config& config) const;
    unsigned FrontLoops(const Config& config) const;
    // What the front is set up with under `config`, but the TLS texts
    // (read at its start): of TLS only whether it is on.
    FrontSetup FrontSettings(const Config& config) const;
    void EnsureWorkers();

    void ReadFront();
    void OnFrontFrame(Frame& frame);
    void OnLogin(Login login);
    void OnLoginsDone();
    void Rehash(const std::string& user, const std::string& hash);
    void WriteFront();
    void FrontGone(const std::string& why);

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
    pid_t frontPid_ = 0;  // 0: gone
    std::unique_ptr<Channel> front_;
    std::string host_;
    std::map<pid_t, WorkerChild> workers_;
    unsigned nextSlot_ = 1;
    // Logins being checked: what the reply and the throttle need.
    struct Checking {
        std::string user;
        std::string client;
    };
    std::map<uint64_t, Checking> checking_;

    bool stopping_ = false;
    std::optional<steady_clock::time_point> killAt_;
    steady_clock::time_point nextSweep_ = steady_clock::now() + kSweepEvery;
    int exitStatus_ = 0;
};

int Master::Run(const std::function<void(const std::string&)>& onListening) {
    // What a restore left when the whole daemon was killed: no worker of
    // this daemon runs yet, and one of an earlier daemon still running
    // holds its record locked.
    TidyTemporaries(TemporaryRecordFolder(config_.stateDir), Log);
    std::string error;
    int port = 0;
    if (!StartFront(error) || !AwaitReady(port, error)) {
        if (!error.empty()) Log(error);
        if (!stopping_) exitStatus_ = 1;
        Shutdown();
        return exitStatus_;
    }
    onListening(std::string(config_.server.tlsCertificate.empty() ? "http" : "https") + "://" +
                host_ + ":" + std::to_string(port));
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

FrontSetup Master::FrontSettings(const Config& config) const {
    FrontSetup setup;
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
    if (!config.server.tlsCertificate.empty()) setup.tlsCertificate = "on";
    return setup;
}

bool Master::StartFront(std::string& error) {
    FrontSetup setup = FrontSettings(config_);
    host_ = setup.host;
    setup.tlsCertificate.clear();
    if (!config_.server.tlsCertificate.empty()) {
        TlsUpdate material;
        if (!ReadTlsFiles(config_.server, material, error)) return false;
        setup.tlsCertificate = std::move(material.certificate);
        setup.tlsKey = std::move(material.key);
    } else if (!IsLoopbackHost(setup.host)) {
        Log("warning: listening on " + config_.listen +
            " without TLS: passwords and session cookies cross the network in clear text; "
            "set tls_certificate and tls_private_key, or serve behind a TLS proxy");
    }
    UniqueFd ours;
    const pid_t pid = children_.Spawn("front", ours, error);
    if (pid < 0) return false;
    frontPid_ = pid;
    front_ = std::make_unique<Channel>(std::move(ours));
    Send(*front_, setup);
    Wipe(setup.tlsKey);
    return true;
}

bool Master::AwaitReady(int& port, std::string& error) {
    const auto deadline = steady_clock::now() + kStartLimit;
    while (!stopping_) {
        WriteFront();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0 || front_ == nullptr) {
            if (error.empty()) {
                error = "the front did not report ready within " +
                        std::to_string(kStartLimit.count()) + " s";
            }
            return false;
        }
        pollfd entries[] = {{front_->fd(), POLLIN, 0}, {signalFd_, POLLIN, 0}};
        if (poll(entries, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            error = ErrnoText("poll");
            return false;
        }
        if (entries[1].revents != 0) HandleSignals();
        if (front_ == nullptr) {
            error = "the front ended before it was ready";
            return false;
        }
        if (entries[0].revents == 0) continue;
        const Channel::Io io = front_->Fill();
        Frame frame;
        bool broken = false;
        if (front_->Next(frame, broken)) {
            Ready ready;
            if (!Permitted(Peer::Front, Peer::Master, static_cast<MessageType>(frame.type)) ||
                !Decode(frame, ready)) {
                error = "the front sent what breaks the protocol";
                return false;
            }
            port = ready.port;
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

void Master::Serve() {
    while (frontPid_ != 0 || !children_.empty()) {
        WriteFront();
        std::vector<pollfd> entries = {{signalFd_, POLLIN, 0}, {logins_->ReadyFd(), POLLIN, 0}};
        if (front_) {
            entries.push_back(
                {front_->fd(), static_cast<short>(POLLIN | (front_->Pending() ? POLLOUT : 0)), 0});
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
        if (entries.size() > 2 && entries[2].revents != 0 && front_) ReadFront();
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
        if (stopping_ && frontPid_ == 0 && children_.empty()) return;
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
                    if (front_) Send(*front_, Stop{});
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
        if (pid == frontPid_) {
            frontPid_ = 0;
            if (!clean) {
                const bool sandbox = WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
                Log("the front ended: " + DescribeEnd(status) +
                    (sandbox ? " (SIGSYS: a system call its sandbox does not allow; "
                               "ORVA_SANDBOX_TRAP=1 in the daemon's environment names it)"
                             : ""));
            }
            FrontGone(stopping_ ? "" : "the front ended unexpectedly");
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
        // goes to the front, which from then on talks to the worker alone.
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
        if (front_) Send(*front_, std::move(added));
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
    const unsigned asked = config.server.frontThreads != 0
                               ? config.server.frontThreads
                               : std::clamp(cores_ / 3, 1u, 8u);
    return std::max(1u, std::min(asked, WorkerTarget(config)));
}

void Master::EnsureWorkers() {
    if (stopping_ || !front_) return;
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
    Config fresh;
    std::string error;
    if (!LoadConfig(configPath_, fresh, error)) {
        Log("reload refused, the configuration in use stays: " + error);
        return;
    }
    // The front is set up once, when it starts: every setting it is given
    // is compared, so that none is left out of this line.
    if (FrontSetupFields(FrontSettings(fresh)) != FrontSetupFields(FrontSettings(config_))) {
        Log("reload: the front's settings (listen, front_user, max_connections, "
            "keepalive_idle_seconds, front_threads, queue_limit, job_timeout_seconds, "
            "www_dir, trusted_proxies, TLS on or off) take effect at the next start");
    }
    // A renewed certificate is read again and handed to the front for its
    // new connections; one that cannot be read leaves the one in use.
    if (!fresh.server.tlsCertificate.empty() && !config_.server.tlsCertificate.empty() && front_) {
        TlsUpdate material;
        if (ReadTlsFiles(fresh.server, material, error)) {
            Send(*front_, material);
            Wipe(material.key);
        } else {
            Log("reload: keeping the TLS certificate in use: " + error);
        }
        error.clear();
    }
    // A user who is gone, or whose password changed, loses every session:
    // a changed password locks out whoever learnt the old one.
    const Config& before = config_;
    // A system account is looked up again at each request instead; a
    // change of where accounts come from ends every session.
    sessions_->EndWhere([&before, &fresh](const std::string& user) {
        if (before.accounts.source != fresh.accounts.source) return true;
        if (fresh.accounts.source == AccountSource::System) return false;
        const UserEntry* was = before.FindUser(user);
        const UserEntry* now = fresh.FindUser(user);
        return now == nullptr || was == nullptr || was->passwordHash != now->passwordHash;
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
    // Every worker of the old configuration takes no new job; the front
    // closes it once its job is answered, and new ones take its place.
    for (auto& [pid, worker] : workers_) {
        if (worker.retired) continue;
        worker.retired = true;
        RetireWorker retire;
        retire.slot = worker.slot;
        if (front_) Send(*front_, retire);
    }
    EnsureWorkers();
    Log("configuration reloaded from " + configPath_);
}

void Master::ReadFront() {
    const Channel::Io io = front_->Fill();
    Frame frame;
    bool broken = false;
    while (front_ && front_->Next(frame, broken)) OnFrontFrame(frame);
    if (!front_) return;
    if (broken) return FrontGone("the front sent what breaks the protocol");
    if (io == Channel::Io::Closed || io == Channel::Io::Broken) FrontGone("");
}

void Master::OnFrontFrame(Frame& frame) {
    const auto type = static_cast<MessageType>(frame.type);
    if (!Permitted(Peer::Front, Peer::Master, type)) {
        return FrontGone("the front sent a message it may not send");
    }
    switch (type) {
        case MessageType::Login: {
            Login login;
            if (!Decode(frame, login)) return FrontGone("an unusable login from the front");
            return OnLogin(std::move(login));
        }
        case MessageType::Logout: {
            Logout logout;
            if (!Decode(frame, logout)) return FrontGone("an unusable logout from the front");
            LogoutReply reply;
            reply.id = logout.id;
            // Ended in the store before the answer: no worker accepts the
            // session once the client hears it is over.
            reply.user = sessions_->End(logout.session).value_or("");
            Wipe(logout.session);
            Send(*front_, reply);
            return;
        }
        case MessageType::Overdue: {
            Overdue overdue;
            if (!Decode(frame, overdue)) return FrontGone("an unusable message from the front");
            for (auto& [pid, worker] : workers_) {
                if (worker.slot != overdue.slot) continue;
                // Replaced once reaped.
                children_.Signal(pid, SIGKILL);
            }
            return;
        }
        default: return FrontGone("the front sent a message it may not send");
    }
}

void Master::OnLogin(Login login) {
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
        if (logins_->Submit(login.id, login.user, std::move(user), std::move(login.password))) {
            checking_[login.id] = {login.user, login.client};
            return;
        }
        reply.status = kBusy.httpStatus;
        reply.code = kBusy.code;
    }
    Wipe(login.password);
    Send(*front_, reply);
}

void Master::OnLoginsDone() {
    for (const LoginPool::Result& result : logins_->TakeResults()) {
        const auto found = checking_.find(result.id);
        if (found == checking_.end()) continue;
        const Checking checked = found->second;
        checking_.erase(found);
        LoginReply reply;
        reply.id = result.id;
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
        if (front_) Send(*front_, reply);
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

void Master::WriteFront() {
    if (!front_) return;
    if (front_->Flush() == Channel::Io::Broken) FrontGone("cannot write to the front");
}

void Master::FrontGone(const std::string& why) {
    if (!why.empty() && !stopping_) Log(why + "; stopping");
    if (!stopping_ && !why.empty()) exitStatus_ = 1;
    front_.reset();
    if (frontPid_ != 0 && !why.empty()) children_.Signal(frontPid_, SIGKILL);
    // Without the front no request comes: the workers see their channels
    // close and end; the master follows.
    if (!stopping_) {
        stopping_ = true;
        if (why.empty()) exitStatus_ = 1;
    }
    if (!killAt_) killAt_ = steady_clock::now() + kStopGrace;
}

void Master::Shutdown() {
    if (front_) Send(*front_, Stop{});
    stopping_ = true;
    if (!killAt_) killAt_ = steady_clock::now() + kStopGrace;
    while (!children_.empty()) {
        WriteFront();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*killAt_ - steady_clock::now())
                .count();
        if (left <= 0) {
            children_.SignalAll(SIGKILL);
            killAt_ = steady_clock::now() + kStopGrace;
        }
        std::vector<pollfd> entries = {{signalFd_, POLLIN, 0}};
        if (front_) entries.push_back({front_->fd(), POLLIN, 0});
        poll(entries.data(), entries.size(), static_cast<int>(std::max<long long>(left, 0)));
        HandleSignals();
        if (front_ && entries.size() > 1 && entries[1].revents != 0) ReadFront();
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
