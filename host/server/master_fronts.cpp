// The master's fronts: what one starts with (its settings, the TLS texts,
// the listening socket, the web folder), its start as front_user and its
// Ready, its channel, and its end. One serves; those a reload replaced
// answer what they hold and end.
#include "server/master.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "common/wipe.h"
#include "identity/system_user.h"
#include "server/front.h"
#include "server/listener.h"
#include "server/tls_files.h"
#include "server/web_files.h"

namespace orva::master {

namespace {

void Log(const std::string& line) { LogLine(line); }

// 127.0.0.0/8: only this machine can reach it.
bool IsLoopbackHost(const std::string& host) { return host.rfind("127.", 0) == 0; }

}  // namespace

// What a front may send the master: Ready once, as it starts; then
// logins, logouts and the jobs past their time.
constexpr Receipt<Master, unsigned> Master::kFromFront[] = {
    {MessageType::Ready, true, Take<Master, Ready, &Master::OnReady, unsigned>,
     "the front sent what breaks the protocol"},
    {MessageType::Login, false, Take<Master, Login, &Master::OnLogin, unsigned>,
     "an unusable login from the front"},
    {MessageType::Logout, false, Take<Master, Logout, &Master::OnLogout, unsigned>,
     "an unusable logout from the front"},
    {MessageType::Overdue, false, Take<Master, Overdue, &Master::OnOverdue, unsigned>,
     "an unusable message from the front"},
};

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
        const rlim_t wanted = FrontDescriptors(setup.maxConnections);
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
    servingHost_ = setup.host;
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

// At a stop: no front takes a new connection, and once the fronts closed
// their copies the port is closed, so that a client is refused at once
// rather than left in the backlog.
void Master::StopFronts() {
    listener_.reset();
    for (auto& [id, front] : fronts_) {
        if (front.channel) Send(*front.channel, Stop{});
    }
}

void Master::ReadFront(unsigned id) {
    static_assert(TakesOnlyPermitted(kFromFront, Peer::Front, Peer::Master));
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

}  // namespace orva::master
