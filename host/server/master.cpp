// The master's life: its start (the first front, then the workers), its
// poll loop, the signals (SIGTERM and SIGINT stop, the front answering
// what is in flight first; SIGHUP reloads), and its stop.
#include "server/master.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "common/wipe.h"
#include "context/temporary_record.h"
#include "identity/system_user.h"
#include "server/daemon.h"
#include "snapshots/samba_view.h"

namespace orva::master {

namespace {

void Log(const std::string& line) { LogLine(line); }

}  // namespace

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
                servingHost_ + ":" + std::to_string(fronts_.at(serving_).port));
    EnsureWorkers();
    // For systemd's Type=notify (a no-op without NOTIFY_SOCKET): the
    // service counts as started only now that requests can be served.
    sd_notify(0, "READY=1");
    Serve();
    Shutdown();
    return exitStatus_;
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
            (fresh.server.tlsCertificate.empty() ? "http" : "https") + "://" + servingHost_ + ":" +
            std::to_string(fronts_.at(serving_).port) +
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
    // Samba's views follow the new configuration (a samba_dir set or
    // moved, a share added, removed or its snapshot_browsing changed) by
    // the function the daemon's start uses. Here, in the loop: it reads
    // each share's "#snapshot" and attribute store and writes one link
    // per snapshot its view lacks, which for ten thousand snapshots on a
    // cold cache is about a second; the lock of a view is held by any
    // other update only for the same work, never while a snapshot is
    // taken (samba_view.h).
    for (const std::string& failure : UpdateSambaViews(config_)) Log("samba_dir: " + failure);
    Log("configuration reloaded from " + configPath_);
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

}  // namespace orva::master

namespace orva {

namespace {

// Checks that may wait for a thread; past it a login is answered "busy".
// A thousand people who open their browsers at nine o'clock wait; a
// flood past that is refused rather than queued without end.
constexpr size_t kLoginsWaiting = 1024;

void Log(const std::string& line) { LogLine(line); }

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
    std::unique_ptr<LoginPool> logins = LoginPool::Create(
        config, std::max(2u, std::min(4u, master::OnlineCores())), kLoginsWaiting, error);
    std::unique_ptr<SessionStore> sessions =
        logins ? SessionStore::Create(master::LimitsOf(config.server), error) : nullptr;
    std::unique_ptr<KnownBrowsers> known =
        sessions ? KnownBrowsers::Open(config.stateDir, error) : nullptr;
    int status = 1;
    if (!logins || !sessions || !known) {
        Log(error);
    } else {
        master::Master master(configPath, std::move(config), std::move(logins), std::move(sessions),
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
