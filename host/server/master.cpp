// The master: root, one thread, one poll loop. It forks the front and the
// workers, authenticates logins, keeps the sessions, hands each API job to
// an idle worker (or queues it), relays the answer, and supervises its
// children: a worker that dies or overruns is replaced and its client told.
// It never switches identity itself and runs no module code: only workers
// do.
#include "server/daemon.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "identity/system_user.h"
#include "server/access_log.h"
#include "server/front.h"
#include "server/login.h"
#include "server/refusals.h"
#include "server/sessions.h"
#include "server/wire.h"
#include "server/worker.h"

namespace orva {

namespace {

using std::chrono::steady_clock;

// How long the front may take to bind and report ready.
constexpr std::chrono::seconds kStartLimit{30};
// After SIGTERM, once every job is answered: how long the front and the
// children get to end before they are killed. The jobs themselves are
// bounded by the job time limit.
constexpr std::chrono::seconds kStopGrace{10};

// Lines wait in memory until FlushLog: a busy loop turn answers many jobs,
// and their access lines then cost one write, not one each.
std::string& PendingLog() {
    static std::string lines;
    return lines;
}

void Log(const std::string& line) { PendingLog() += LogText(line); }

void FlushLog() {
    std::string& lines = PendingLog();
    if (lines.empty()) return;
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
    lines.clear();
}

std::string DescribeEnd(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// What the access line says of one message from the front. No password,
// hash or session id is among it.
struct Request {
    Json::Value id;
    std::string kind;  // "login", "logout" or "api"
    std::string user;
    std::string api;
    std::string method;
    int version = 0;
    steady_clock::time_point received;
};

struct Job {
    Request request;
    std::string session;
    Json::Value params;
};

struct Worker {
    pid_t pid = 0;
    UniqueFd fd;  // closed: the worker is retired or lost, and goes
    FrameReader reader;
    unsigned generation = 0;  // of the configuration it was forked with
    unsigned jobsDone = 0;
    std::optional<Job> job;
    steady_clock::time_point deadline;
};

// In a child right after fork(): dies with the master, takes the signals
// back that the master blocked, and keeps no descriptor but the standard
// ones and its socket, which becomes descriptor 3.
void EnterChild(int socketFd, pid_t master) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != master) _exit(1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (socketFd != 3 && dup2(socketFd, 3) != 3) _exit(1);
    close_range(4, ~0U, 0);
}

// Forks a child that speaks to the master over a socket pair: the child
// enters with EnterChild, runs `run` and exits with its status. In the
// master: the child's pid, with `masterEnd` set to the master's end of the
// pair; -1 with `error` set when no child could be made.
pid_t SpawnChild(pid_t master, const std::string& role, const std::function<int()>& run,
                 int& masterEnd, std::string& error) {
    // In order, and not in the child's copy of the buffer.
    FlushLog();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = ErrnoText("cannot make the " + role + "'s socket");
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        error = ErrnoText("cannot start the " + role);
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    if (pid == 0) {
        EnterChild(pair[1], master);
        int status = 1;
        try {
            status = run();
        } catch (...) {
            // Unwinding into the master's frames would run the master twice.
        }
        _exit(status);
    }
    close(pair[1]);
    masterEnd = pair[0];
    return pid;
}

unsigned OnlineCores() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? static_cast<unsigned>(cores) : 1;
}

class Master {
public:
    Master(std::string configPath, Config config, std::unique_ptr<PasswordChecker> checker,
           int signalFd)
        : configPath_(std::move(configPath)),
          config_(std::move(config)),
          checker_(std::move(checker)),
          sessions_(config_.server),
          signalFd_(signalFd) {}

    int Run(const std::function<void(const std::string&)>& onListening);

private:
    enum class Start { Ready, Stopped, Failed };

    bool StartFront(std::string& error);
    Start AwaitFront(int& port, std::string& error);
    void Serve();
    bool JobsLeft() const;
    void Shutdown();

    void HandleSignals();
    void BeginStop();
    void Reload();
    void ReapChildren();
    void KillChild(pid_t pid);

    void ReadFront();
    void HandleFrontMessage(const Json::Value& message);
    void HandleLogin(Request& request, const Json::Value& message);
    void HandleLogout(Request& request, const Json::Value& message);
    void HandleApi(Request& request, const Json::Value& message);
    void FrontGone(const std::string& why);
    // Writes the replies of this loop turn to the front in one go, and the
    // log lines with them.
    void FlushFront();

    bool StartWorker(std::string& error);
    void EnsureWorkers();
    Worker* IdleWorker();
    void DispatchQueued();
    void Dispatch(Worker& worker, Job job);
    void ReadWorker(Worker& worker);
    void HandleWorkerReply(Worker& worker, const Json::Value& reply);
    void LoseWorker(Worker& worker, const std::string& why);
    void CheckDeadlines();
    int PollTimeout() const;

    void Answer(const Request& request, int httpStatus, int code, const Json::Value& data,
                const std::string* session = nullptr);
    void Refuse(const Request& request, const Refusal& refusal);

    const std::string configPath_;
    Config config_;
    unsigned generation_ = 0;  // counts reloads
    std::unique_ptr<PasswordChecker> checker_;
    SessionTable sessions_;
    LoginThrottle throttle_;
    const int signalFd_;
    const pid_t self_ = getpid();
    // Counted once: glibc reads sysfs for it, and the loop asks every turn.
    const unsigned cores_ = OnlineCores();

    pid_t frontPid_ = 0;  // 0: reaped
    UniqueFd frontFd_;
    FrameReader frontReader_;
    std::string frontOut_;  // replies not yet written, see FlushFront
    std::string host_;

    std::vector<std::unique_ptr<Worker>> workers_;
    std::deque<Job> queue_;
    std::map<pid_t, std::string> children_;  // not yet reaped: pid, role

    bool stopping_ = false;
    // Set once stopping with every job answered: the front must be gone by then.
    std::optional<steady_clock::time_point> frontDeadline_;
    int exitStatus_ = 0;
};

int Master::Run(const std::function<void(const std::string&)>& onListening) {
    std::string error;
    if (!StartFront(error)) {
        Log(error);
        return 1;
    }
    int port = 0;
    const Start start = AwaitFront(port, error);
    if (start == Start::Failed) {
        Log(error);
        exitStatus_ = 1;
    }
    if (start == Start::Ready) {
        onListening("http://" + host_ + ":" + std::to_string(port));
        EnsureWorkers();
        Serve();
    }
    Shutdown();
    return exitStatus_;
}

bool Master::StartFront(std::string& error) {
    FrontSettings settings;
    std::string problem;
    ParseListen(config_.listen, settings.host, settings.port, problem);
    host_ = settings.host;
    if (geteuid() == 0) settings.user = config_.server.frontUser;

    int masterEnd = -1;
    const pid_t pid = SpawnChild(
        self_, "front",
        [this, &settings] {
            // The front holds no secret: this copy of the master's memory loses
            // the password hashes before the front reads a byte from the network.
            for (UserEntry& user : config_.users) {
                explicit_bzero(user.passwordHash.data(), user.passwordHash.size());
            }
            return RunFront(3, settings);
        },
        masterEnd, error);
    if (pid < 0) return false;
    frontFd_.reset(masterEnd);
    frontPid_ = pid;
    children_[pid] = "front";
    return true;
}

Master::Start Master::AwaitFront(int& port, std::string& error) {
    const auto deadline = steady_clock::now() + kStartLimit;
    while (!stopping_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) {
            error = "the front did not report ready within " + std::to_string(kStartLimit.count()) +
                    " s";
            return Start::Failed;
        }
        pollfd entries[] = {{frontFd_.get(), POLLIN, 0}, {signalFd_, POLLIN, 0}};
        if (poll(entries, 2, static_cast<int>(left.count()) + 1) < 0) {
            if (errno == EINTR) continue;
            error = ErrnoText("poll");
            return Start::Failed;
        }
        if (entries[1].revents != 0) HandleSignals();
        if (entries[0].revents == 0) continue;
        Json::Value message;
        if (!ReadFrame(frontFd_.get(), message)) {
            // The front said why on stderr.
            error = "the front ended before it was ready";
            return Start::Failed;
        }
        const Json::Value& number = message["port"];
        if (message["type"] != "ready" || !number.isInt() || number.asInt() < 1 ||
            number.asInt() > 65535) {
            error = "the front's first message is not {\"type\":\"ready\",\"port\":N}";
            return Start::Failed;
        }
        port = number.asInt();
        return Start::Ready;
    }
    return Start::Stopped;
}

// Runs until stopping with every job answered and the front gone (after
// SIGTERM it answers what it has, then ends).
void Master::Serve() {
    while (!stopping_ || frontFd_.valid() || JobsLeft()) {
        std::vector<pollfd> entries{{signalFd_, POLLIN, 0}};
        const bool frontPolled = frontFd_.valid();
        if (frontPolled) entries.push_back({frontFd_.get(), POLLIN, 0});
        std::vector<Worker*> polled;
        for (const auto& worker : workers_) {
            entries.push_back({worker->fd.get(), POLLIN, 0});
            polled.push_back(worker.get());
        }
        if (poll(entries.data(), entries.size(), PollTimeout()) < 0) {
            if (errno == EINTR) continue;
            Log(ErrnoText("poll"));
            exitStatus_ = 1;
            return;
        }
        if (entries[0].revents != 0) HandleSignals();
        size_t at = 1;
        if (frontPolled && entries[at++].revents != 0 && frontFd_.valid()) ReadFront();
        for (Worker* worker : polled) {
            if (entries[at++].revents != 0 && worker->fd.valid()) ReadWorker(*worker);
        }
        CheckDeadlines();
        workers_.erase(std::remove_if(workers_.begin(), workers_.end(),
                                      [](const auto& worker) { return !worker->fd.valid(); }),
                       workers_.end());
        EnsureWorkers();
        DispatchQueued();
        FlushFront();
        if (stopping_ && !JobsLeft()) {
            // Nothing left for idle workers; they end on EOF.
            for (const auto& worker : workers_) worker->fd.reset();
            const auto now = steady_clock::now();
            if (!frontDeadline_) frontDeadline_ = now + kStopGrace;
            if (now >= *frontDeadline_ && frontFd_.valid()) {
                Log("the front did not end within " + std::to_string(kStopGrace.count()) +
                    " s of the stop; killing it");
                KillChild(frontPid_);
                frontFd_.reset();
            }
        }
    }
}

bool Master::JobsLeft() const {
    return !queue_.empty() || std::any_of(workers_.begin(), workers_.end(), [](const auto& worker) {
        return worker->job.has_value();
    });
}

void Master::Shutdown() {
    stopping_ = true;
    FlushFront();
    if (frontPid_ != 0) kill(frontPid_, SIGTERM);
    frontFd_.reset();
    queue_.clear();
    workers_.clear();  // closes their sockets: the workers end on EOF
    const auto deadline = steady_clock::now() + kStopGrace;
    ReapChildren();
    while (!children_.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) {
            Log("children still running " + std::to_string(kStopGrace.count()) +
                " s after the stop; killing them");
            for (const auto& [pid, role] : children_) kill(pid, SIGKILL);
            for (const auto& [pid, role] : children_) {
                int status = 0;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
            children_.clear();
            return;
        }
        pollfd entry{signalFd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count()) + 1) > 0) HandleSignals();
        ReapChildren();
    }
}

void Master::HandleSignals() {
    signalfd_siginfo info;
    bool child = false;
    while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (info.ssi_signo) {
            case SIGTERM:
            case SIGINT: BeginStop(); break;
            case SIGHUP: Reload(); break;
            case SIGCHLD: child = true; break;
            default: break;
        }
    }
    if (child) ReapChildren();
}

// The front stops taking requests and ends once those it has are answered;
// jobs in flight and queued are served; what the front still sends is
// refused with kShuttingDown.
void Master::BeginStop() {
    if (stopping_) return;
    stopping_ = true;
    if (frontPid_ != 0) kill(frontPid_, SIGTERM);
}

// New jobs get the new configuration: idle workers are replaced now, busy
// ones when their job is answered; the new ones are forked with it.
void Master::Reload() {
    Config fresh;
    std::string error;
    if (!LoadConfig(configPath_, fresh, error)) {
        Log("reload refused, the configuration in use stays: " + error);
        return;
    }
    if (fresh.listen != config_.listen || fresh.server.frontUser != config_.server.frontUser) {
        Log("reload: \"listen\" and \"front_user\" take effect at the next start");
    }
    sessions_.DropChangedUsers(config_, fresh);
    config_ = std::move(fresh);
    ++generation_;
    sessions_.SetLimits(config_.server);
    // The stand-in follows the hashes in use; the old one serves on if
    // libcrypt cannot make a new one.
    if (auto checker = PasswordChecker::Create(config_, error)) {
        checker_ = std::move(checker);
    } else {
        Log("reload: keeping the previous stand-in hash: " + error);
    }
    for (const auto& worker : workers_) {
        if (!worker->job) worker->fd.reset();
    }
    Log("configuration reloaded from " + configPath_);
}

// Reaps only the master's own children, by pid: `orva demo` runs the daemon
// inside a process that may have others.
void Master::ReapChildren() {
    for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        const pid_t pid = it->first;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == 0) {
            ++it;
            continue;
        }
        const std::string role = it->second;
        it = children_.erase(it);
        if (got < 0) continue;  // not ours to wait for after all
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (pid == frontPid_) {
            frontPid_ = 0;
            if (!clean) Log("the front ended: " + DescribeEnd(status));
            FrontGone("the front ended unexpectedly");
            continue;
        }
        bool reported = false;
        for (const auto& worker : workers_) {
            if (worker->pid == pid && worker->fd.valid()) {
                // LoseWorker logs the end, with what it meant for the job.
                LoseWorker(*worker,
                           "worker " + std::to_string(pid) + " ended: " + DescribeEnd(status));
                reported = true;
            }
        }
        if (!clean && !reported) {
            Log(role + " " + std::to_string(pid) + " ended: " + DescribeEnd(status));
        }
    }
}

// Only a child not yet reaped: a reaped pid may already be another
// process's.
void Master::KillChild(pid_t pid) {
    if (children_.count(pid) != 0) kill(pid, SIGKILL);
}

void Master::ReadFront() {
    const FrameReader::Fill fill = frontReader_.Read(frontFd_.get());
    Json::Value message;
    bool broken = false;
    // Frames that came before an end of file still count.
    while (frontFd_.valid() && frontReader_.Next(message, broken)) {
        if (broken) {
            FrontGone("the front sent a frame that is not a JSON object within " +
                      std::to_string(kMaxFrame) + " bytes");
            return;
        }
        HandleFrontMessage(message);
    }
    if (fill == FrameReader::Fill::Closed) FrontGone("the front closed its socket");
    if (fill == FrameReader::Fill::Broken) FrontGone("the front's socket failed");
}

void Master::HandleFrontMessage(const Json::Value& message) {
    Request request;
    request.received = steady_clock::now();
    request.id = message["id"];
    if (!request.id.isNumeric()) {
        FrontGone("the front sent a message without a numeric \"id\"");
        return;
    }
    const Json::Value& type = message["type"];
    request.kind = type.isString() ? type.asString() : "";
    if (request.kind == "login") return HandleLogin(request, message);
    if (request.kind == "logout") return HandleLogout(request, message);
    if (request.kind == "api") return HandleApi(request, message);
    request.kind = "api";
    Refuse(request, kMalformedRequest);
}

void Master::HandleLogin(Request& request, const Json::Value& message) {
    const Json::Value& user = message["user"];
    const Json::Value& password = message["password"];
    const Json::Value& client = message["client"];
    if (user.isString()) request.user = user.asString();
    if (!user.isString() || !password.isString() || !client.isString()) {
        return Refuse(request, kMalformedRequest);
    }
    if (stopping_) return Refuse(request, kShuttingDown);
    if (!throttle_.Allows(request.user, client.asString())) {
        return Refuse(request, kTooManyFailures);
    }
    // An unknown user and a wrong password: the same cost, the same answer.
    if (!checker_->Check(config_.FindUser(request.user), password.asString())) {
        throttle_.Failed(request.user, client.asString());
        return Refuse(request, kLoginFailed);
    }
    throttle_.Succeeded(request.user);
    std::string session;
    std::string error;
    if (!sessions_.Create(request.user, session, error)) {
        Log(error);
        return Refuse(request, kInternalError);
    }
    Json::Value data(Json::objectValue);
    data["session"] = session;
    Answer(request, 200, 0, data, &session);
}

// Ending a session is never refused, not even while stopping; an unknown
// session is ended already.
void Master::HandleLogout(Request& request, const Json::Value& message) {
    const Json::Value& session = message["session"];
    if (session.isString()) {
        if (const auto user = sessions_.End(session.asString())) request.user = *user;
    }
    Answer(request, 200, 0, Json::Value());
}

void Master::HandleApi(Request& request, const Json::Value& message) {
    const Json::Value& api = message["api"];
    const Json::Value& version = message["version"];
    const Json::Value& method = message["method"];
    const Json::Value& params = message["params"];
    if (api.isString()) request.api = api.asString();
    if (version.isInt()) request.version = version.asInt();
    if (method.isString()) request.method = method.asString();
    if (!api.isString() || !version.isInt() || !method.isString() || !params.isObject()) {
        return Refuse(request, kMalformedRequest);
    }
    if (stopping_) return Refuse(request, kShuttingDown);
    // No cookie reaches the master as an empty or absent session.
    const Json::Value& session = message["session"];
    const std::string* user = session.isString() ? sessions_.Find(session.asString()) : nullptr;
    if (user == nullptr) return Refuse(request, kNotLoggedIn);
    request.user = *user;

    Job job{request, session.asString(), params};
    DispatchQueued();
    if (Worker* worker = IdleWorker()) return Dispatch(*worker, std::move(job));
    if (queue_.size() >= config_.server.queueLimit) return Refuse(request, kBusy);
    queue_.push_back(std::move(job));
}

// Without the front nobody can be answered: the daemon stops. Jobs in
// flight are left to finish; their answers go nowhere.
void Master::FrontGone(const std::string& why) {
    if (!frontFd_.valid()) return;
    frontFd_.reset();
    frontOut_.clear();
    queue_.clear();
    // After SIGTERM the front ending is what the master waits for.
    if (stopping_) return;
    Log(why + "; the daemon stops");
    exitStatus_ = 1;
    BeginStop();
    KillChild(frontPid_);
}

bool Master::StartWorker(std::string& error) {
    int masterEnd = -1;
    const pid_t pid = SpawnChild(
        self_, "worker", [this] { return RunWorker(3, config_); }, masterEnd, error);
    if (pid < 0) return false;
    auto worker = std::make_unique<Worker>();
    worker->pid = pid;
    worker->fd.reset(masterEnd);
    worker->generation = generation_;
    workers_.push_back(std::move(worker));
    children_[pid] = "worker";
    return true;
}

// Keeps `workers` processes of the current configuration; while stopping,
// only as long as queued jobs need them.
void Master::EnsureWorkers() {
    if (stopping_ && queue_.empty()) return;
    const unsigned target = config_.server.workers > 0 ? config_.server.workers : cores_;
    unsigned current = 0;
    for (const auto& worker : workers_) {
        if (worker->fd.valid() && worker->generation == generation_) ++current;
    }
    for (; current < target; ++current) {
        std::string error;
        if (!StartWorker(error)) {
            Log(error);
            return;
        }
    }
}

Worker* Master::IdleWorker() {
    for (const auto& worker : workers_) {
        if (worker->fd.valid() && !worker->job && worker->generation == generation_) {
            return worker.get();
        }
    }
    return nullptr;
}

void Master::DispatchQueued() {
    while (!queue_.empty()) {
        Worker* worker = IdleWorker();
        if (worker == nullptr) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        Dispatch(*worker, std::move(job));
    }
}

void Master::Dispatch(Worker& worker, Job job) {
    Json::Value frame(Json::objectValue);
    frame["id"] = job.request.id;
    frame["api"] = job.request.api;
    frame["version"] = job.request.version;
    frame["method"] = job.request.method;
    frame["params"] = job.params;
    frame["user"] = job.request.user;
    frame["session"] = job.session;
    worker.job = std::move(job);
    worker.deadline = steady_clock::now() + std::chrono::seconds(config_.server.jobTimeoutSeconds);
    if (!WriteFrame(worker.fd.get(), frame)) {
        LoseWorker(worker, "cannot hand a job to worker " + std::to_string(worker.pid));
    }
}

void Master::ReadWorker(Worker& worker) {
    const FrameReader::Fill fill = worker.reader.Read(worker.fd.get());
    Json::Value reply;
    bool broken = false;
    while (worker.fd.valid() && worker.reader.Next(reply, broken)) {
        if (broken) {
            return LoseWorker(worker, "worker " + std::to_string(worker.pid) +
                                          " sent a frame that is not a JSON object");
        }
        HandleWorkerReply(worker, reply);
    }
    if (worker.fd.valid() && fill != FrameReader::Fill::Ok) {
        LoseWorker(worker, "the socket of worker " + std::to_string(worker.pid) + " closed");
    }
}

void Master::HandleWorkerReply(Worker& worker, const Json::Value& reply) {
    const Json::Value& status = reply["status"];
    const Json::Value& restored = reply["restored"];
    if (!worker.job || reply["id"] != worker.job->request.id || !status.isString() ||
        !reply["code"].isInt() || !restored.isBool()) {
        return LoseWorker(worker, "worker " + std::to_string(worker.pid) +
                                      " sent a reply that is not one to its job");
    }
    const Request request = worker.job->request;
    if (status == "served") {
        Answer(request, 200, reply["code"].asInt(), reply["data"]);
    } else if (status == "unknown_api") {
        Refuse(request, kUnknownApi);
    } else if (status == "unknown_version") {
        Refuse(request, kUnknownVersion);
    } else if (status == "unknown_method") {
        Refuse(request, kUnknownMethod);
    } else {
        return LoseWorker(
            worker, "worker " + std::to_string(worker.pid) + " answered with an unknown status");
    }
    worker.job.reset();
    ++worker.jobsDone;
    const unsigned limit = config_.server.requestsPerWorker;
    if (!restored.asBool()) {
        // The worker logged why and ends by itself.
        Log("worker " + std::to_string(worker.pid) +
            " could not restore its identity after a job; replacing it");
        worker.fd.reset();
    } else if ((limit > 0 && worker.jobsDone >= limit) || worker.generation != generation_) {
        worker.fd.reset();  // ends on EOF; a fresh one takes its place
    }
}

// A worker that died, broke the protocol or cannot be written to: its
// client is told, and the process is killed to be sure it is gone.
void Master::LoseWorker(Worker& worker, const std::string& why) {
    if (worker.job) {
        Log(why + "; its job is answered " + std::to_string(kWorkerDied.code));
        const Request request = worker.job->request;
        worker.job.reset();
        Refuse(request, kWorkerDied);
    } else if (!stopping_) {
        Log(why);
    }
    KillChild(worker.pid);
    worker.fd.reset();
}

void Master::CheckDeadlines() {
    const auto now = steady_clock::now();
    for (const auto& worker : workers_) {
        if (!worker->fd.valid() || !worker->job || now < worker->deadline) continue;
        // A reply may have come while the master was busy (a burst of
        // logins, each a password check): read it before judging the job.
        pollfd entry{worker->fd.get(), POLLIN, 0};
        if (poll(&entry, 1, 0) > 0) ReadWorker(*worker);
        if (!worker->fd.valid() || !worker->job) continue;
        Log("a job ran past " + std::to_string(config_.server.jobTimeoutSeconds) +
            " s; killing worker " + std::to_string(worker->pid));
        const Request request = worker->job->request;
        worker->job.reset();
        Refuse(request, kTimeLimit);
        KillChild(worker->pid);
        worker->fd.reset();
    }
}

// Until the nearest job deadline (or the front's, when stopping); -1: none.
int Master::PollTimeout() const {
    std::optional<steady_clock::time_point> nearest = frontDeadline_;
    for (const auto& worker : workers_) {
        if (worker->job && (!nearest || worker->deadline < *nearest)) nearest = worker->deadline;
    }
    if (!nearest) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

// One reply to the front and one access line on stderr:
//   access 2024-05-01T12:00:00.123Z user="alice" api="A" method="m" version=1 code=0 ms=12
//   access 2024-05-01T12:00:00.123Z user="alice" login code=0 ms=40
void Master::Answer(const Request& request, int httpStatus, int code, const Json::Value& data,
                    const std::string* session) {
    const std::string what = request.kind == "api"
                                 ? "api=" + QuotedForLog(request.api) +
                                       " method=" + QuotedForLog(request.method) +
                                       " version=" + std::to_string(request.version)
                                 : request.kind;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() -
                                                                            request.received);
    Log(AccessLine(request.user, what, code, took.count()));

    if (!frontFd_.valid()) return;
    Json::Value reply(Json::objectValue);
    reply["id"] = request.id;
    reply["status"] = httpStatus;
    reply["body"]["code"] = code;
    reply["body"]["data"] = data;
    if (session != nullptr) reply["session"] = *session;
    if (!AppendFrame(frontOut_, reply)) FrontGone("cannot write to the front");
}

void Master::FlushFront() {
    if (frontFd_.valid() && !frontOut_.empty()) {
        const bool sent = SendAll(frontFd_.get(), frontOut_);
        frontOut_.clear();
        if (!sent) FrontGone("cannot write to the front");
    }
    FlushLog();
}

void Master::Refuse(const Request& request, const Refusal& refusal) {
    Json::Value data(Json::objectValue);
    data["message"] = refusal.message;
    Answer(request, refusal.httpStatus, refusal.code, data);
}

// Root hands the front to an unprivileged user; that user must exist, and
// must not be root.
bool CheckFrontUser(const Config& config, std::string& error) {
    if (geteuid() != 0) return true;
    SystemUser user;
    if (LookUpSystemUser(config.server.frontUser, user, error)) return true;
    error = config.path + ": front_user: " + error;
    return false;
}

}  // namespace

int RunDaemon(const std::string& configPath,
              const std::function<void(const std::string& url)>& onListening) {
    // Whatever way this returns, what was logged is written.
    struct FlushAtEnd {
        ~FlushAtEnd() { FlushLog(); }
    } flushAtEnd;
    Config config;
    std::string error;
    if (!LoadConfig(configPath, config, error) || !CheckFrontUser(config, error)) {
        Log(error);
        return 2;
    }
    std::unique_ptr<PasswordChecker> checker = PasswordChecker::Create(config, error);
    if (!checker) {
        Log(error);
        return 1;
    }

    // Blocked before any child exists, taken from the signalfd in the poll
    // loop; children unblock them.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&handled, number);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &handled, &previous);
    const UniqueFd signalFd(signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signalFd.valid()) {
        Log(ErrnoText("signalfd"));
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return 1;
    }

    int status = 0;
    {
        Master master(configPath, std::move(config), std::move(checker), signalFd.get());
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
