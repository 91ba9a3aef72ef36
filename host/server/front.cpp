#include "server/front.h"

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <utility>

#include "common/log.h"
#include "identity/system_user.h"
#include "server/channel.h"
#include "server/front_server.h"
#include "server/protocol.h"
#include "server/sandbox.h"
#include "server/tls_context.h"
#include "server/web_files.h"

namespace orva {

namespace {

void Log(const std::string& line) { LogLine("front: " + line); }

}  // namespace

int RunFront(int masterFd) {
    // SIGHUP reloads the master's configuration; the front has none. A
    // peer that is gone is an error, not SIGPIPE.
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);

    auto master = std::make_unique<Channel>(UniqueFd(masterFd));
    FrontSetup setup;
    Listener listener;
    WebFolder webFolder;
    if (!AwaitMessage(*master, Peer::Master, Peer::Front, setup) ||
        !AwaitMessage(*master, Peer::Master, Peer::Front, listener) ||
        !AwaitMessage(*master, Peer::Master, Peer::Front, webFolder)) {
        Log("no usable setup from the master");
        return 1;
    }
    // The master made this process front_user before it ran (and raised
    // its descriptor limit while still root): it only checks.
    std::string error;
    SystemUser frontUser;
    if (!setup.user.empty() &&
        (!LookUpSystemUser(setup.user, frontUser, error) || !IsUserForGood(frontUser, error))) {
        Log(error);
        return 1;
    }
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
        files.rlim_cur < FrontDescriptors(setup.maxConnections)) {
        Log("room for " + std::to_string(files.rlim_cur) +
            " descriptors only, where max_connections " + std::to_string(setup.maxConnections) +
            " wants " + std::to_string(FrontDescriptors(setup.maxConnections)) +
            ": past that, new clients are refused; raise the hard limit (LimitNOFILE=, ulimit -Hn) "
            "or lower max_connections");
    }
    Front front(std::max(1u, setup.threads), std::move(master), setup);
    int port = 0;
    if (!front.Listen(std::move(listener.socket), port, error)) {
        Log(error);
        return 1;
    }
    // The folder opened by the master, its files read as front_user (see
    // web_files.h); before the sandbox, which opens no file.
    WebFiles web;
    if (!web.Load(webFolder.folder, setup.webDir, error)) {
        Log(error);
        return 1;
    }
    front.Serve(std::move(web));
    if (!setup.tlsCertificate.empty()) {
        std::shared_ptr<asio::ssl::context> tls =
            MakeTlsContext(setup.tlsCertificate, setup.tlsKey, error);
        if (!tls) {
            Log(error);
            return 1;
        }
        front.UseTls(std::move(tls));
    }
    if (!front.ReportReady(port)) {
        Log("cannot tell the master that the front is ready");
        return 1;
    }
    // Before the first byte from the network, and before the threads start,
    // so that every thread is in it.
    if (!EnterFrontSandbox(SandboxEndFromEnvironment(), error)) {
        Log(error);
        return 1;
    }
    front.Run();
    return front.status();
}

}  // namespace orva
