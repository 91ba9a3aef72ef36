// The master's state, shared by the files that make it up, each with one
// job: its life (master.cpp: start, poll loop, signals, reload, stop), its
// fronts (master_fronts.cpp: what a front starts with, its start, its
// channel, its end), its workers (master_workers.cpp) and the logins and
// logouts it answers (master_logins.cpp). Root, one thread and one poll
// loop; API requests never pass through it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

#include "base/unique_fd.h"
#include "config/config.h"
#include "server/channel.h"
#include "server/children.h"
#include "server/known_browser.h"
#include "server/login.h"
#include "server/login_pool.h"
#include "server/protocol.h"
#include "server/session_store.h"

namespace orva::master {

using std::chrono::steady_clock;

// How long a front may take to report ready.
constexpr std::chrono::seconds kStartLimit{10};
// Once the front is gone at a stop, how long the workers get to end on
// their own before they are killed.
constexpr std::chrono::seconds kStopGrace{10};
// How often expired sessions are swept from the store; Use refuses them
// in the meantime all the same.
constexpr std::chrono::seconds kSweepEvery{60};

unsigned OnlineCores();
NameLimits NameLimitsOf(const ServerSettings& server);
SessionLimits LimitsOf(const ServerSettings& server);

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
    // reload to tell whether a new one is needed; and the host it serves on.
    std::string servingSetup_;
    std::string servingHost_;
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

}  // namespace orva::master
