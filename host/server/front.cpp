// The front process: binds the HTTP socket (as root when the daemon is),
// gives up root for good, then serves. It answers malformed requests
// itself; every other request becomes one frame to the master, and the
// master's reply becomes the answer. The master writes the access line of
// what it answers, the front that of what it refuses itself; neither names
// a password or a session id.
#include "server/front.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "identity/system_user.h"
#include "server/access_log.h"
#include "server/front_request.h"
#include "server/front_server.h"
#include "server/master_link.h"
#include "server/refusals.h"
#include "server/static_page.h"
#include "server/wire.h"

namespace orva {

namespace {

// The bounds on what a client may make the front hold. Each header line is
// bounded by the library's compiled-in 8 KiB, the request line and all
// headers together by kMaxHead, and a whole request must arrive within
// kMaxRequestTime.
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxHead = 16 * 1024;
constexpr std::chrono::seconds kMaxRequestTime{10};
constexpr time_t kReadWriteTimeoutSeconds = 5;
// Short, so that an idle keep-alive connection gives its thread back soon.
constexpr time_t kKeepAliveSeconds = 2;
constexpr size_t kKeepAliveRequests = 100;
// Each connection holds a thread for as long as it lasts; a client past
// this many waits for one to close. Enough for a few hundred clients at
// once: the threads mostly wait for the master.
constexpr size_t kThreads = 256;

constexpr const char kPagePolicy[] =
    "default-src 'none'; script-src 'nonce-%s'; style-src 'nonce-%s'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void Log(const std::string& line) { LogLine("front: " + line); }

// A fresh nonce for the page's script and style: 128 bits, as hex.
std::string PageNonce() {
    // The kernel's random source does not fail once it is seeded; should it,
    // a page without a usable nonce is a page whose script is refused.
    std::string nonce;
    std::string error;
    return RandomHex(16, nonce, error) ? nonce : std::string();
}

void Answer(httplib::Response& res, int status, const Json::Value& body) {
    res.status = status;
    res.set_content(CompactJson(body), "application/json");
}

// Answers with a refusal the front makes itself, and puts it on the record
// beside the master's access lines, in their form:
//   orva: access 2024-05-01T12:00:00.123Z user="" request="POST /api" code=1912 ms=0
// No user is known (the front resolves no session) and the request line is
// quoted as JSON, so that nothing a client sends can forge a log line. The
// decision takes no time worth counting once the request is read.
void Refuse(const httplib::Request& req, httplib::Response& res, const Refusal& refusal,
            const std::string& reason = "") {
    LogLine(
        AccessLine("", "request=" + QuotedForLog(req.method + " " + req.path), refusal.code, 0));
    Answer(res, refusal.httpStatus, RefusalBody(refusal, reason));
}

std::vector<std::string> CookieHeaders(const httplib::Request& req) {
    std::vector<std::string> lines;
    const size_t count = req.get_header_value_count("Cookie");
    for (size_t i = 0; i < count; ++i) lines.push_back(req.get_header_value("Cookie", i));
    return lines;
}

std::string SessionCookieHeader(const std::string& value, bool clear) {
    std::string header =
        std::string(kSessionCookie) + "=" + value + "; HttpOnly; SameSite=Strict; Path=/";
    if (clear) header += "; Max-Age=0";
    return header;
}

class Front {
public:
    explicit Front(int masterFd) : server_({kMaxHead, kMaxBody, kMaxRequestTime}), link_(masterFd) {
        Configure();
    }

    // The port bound, or -1 after a log line.
    int Bind(const FrontSettings& settings);
    // Serves until SIGTERM or SIGINT (taken from `stopSignals`, blocked in
    // every thread) or until the master's socket closes; the exit status.
    int Serve(const sigset_t& stopSignals);

private:
    void Configure();
    // Sends one frame and answers with the master's reply; false (answered
    // with kShuttingDown) when the master is gone.
    bool Relay(Json::Value message, const httplib::Request& req, httplib::Response& res,
               MasterReply& reply);
    void ForwardApiCall(const ClientApiCall& call, const httplib::Request& req,
                        httplib::Response& res);
    void Login(const httplib::Request& req, httplib::Response& res);
    void Logout(const httplib::Request& req, httplib::Response& res);
    void Page(httplib::Response& res);
    // Stops accepting; safe from any thread, any number of times.
    void StopServer();

    FrontServer server_;
    MasterLink link_;
    std::atomic<bool> stopAsked_{false};
    std::atomic<bool> listenEnded_{false};
};

void Front::Configure() {
    using Outcome = httplib::Server::HandlerResponse;
    server_.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server_.set_payload_max_length(kMaxBody);
    server_.set_read_timeout(kReadWriteTimeoutSeconds);
    server_.set_write_timeout(kReadWriteTimeoutSeconds);
    server_.set_keep_alive_timeout(kKeepAliveSeconds);
    server_.set_keep_alive_max_count(kKeepAliveRequests);
    // Answers are small and written in pieces: without this, Nagle's
    // algorithm holds each one back until the client's delayed ack, some
    // 40 ms on every kept-alive request.
    server_.set_tcp_nodelay(true);
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which
    // would let another process of the same user bind the port beside us.
    server_.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.set_default_headers(
        {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});

    server_.Post("/api", [this](const httplib::Request& req, httplib::Response& res) {
        ClientApiCall call;
        std::string reason;
        if (!ParseApiBody(req.body, call, reason))
            return Refuse(req, res, kMalformedRequest, reason);
        ForwardApiCall(call, req, res);
    });
    server_.Get("/api", [this](const httplib::Request& req, httplib::Response& res) {
        ClientApiCall call;
        std::string reason;
        if (!ParseApiForm(req.params, call, reason))
            return Refuse(req, res, kMalformedRequest, reason);
        ForwardApiCall(call, req, res);
    });
    server_.Post("/api/login",
                 [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
    server_.Post("/api/logout",
                 [this](const httplib::Request& req, httplib::Response& res) { Logout(req, res); });
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) { Page(res); });

    // A POST with neither Content-Length nor Transfer-Encoding has no body
    // (RFC 9112), but the library would read one until the client closes
    // or the read times out. Such a request is answered before that: a
    // logout needs no body, the others do.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "POST" || req.has_header("Content-Length") ||
            req.has_header("Transfer-Encoding")) {
            return Outcome::Unhandled;
        }
        if (req.path == "/api/logout") {
            Logout(req, res);
        } else {
            Refuse(req, res, kMalformedRequest, "the request has no body");
        }
        return Outcome::Handled;
    });

    // What the library refuses by itself (a body over the bound, a request
    // it cannot parse, a route or method not served) gets a refusal's body;
    // an answer made above already has one and stands.
    server_.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty()) return Outcome::Unhandled;
            if (res.status == 413 || res.status == 414) {
                Refuse(req, res, kTooLarge);
            } else {
                Refuse(req, res, kMalformedRequest);
            }
            return Outcome::Handled;
        }));
    // Nothing above throws but for want of memory.
    server_.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                                     std::exception_ptr) { Refuse(req, res, kInternalError); });
}

int Front::Bind(const FrontSettings& settings) {
    errno = 0;
    int port = settings.port;
    if (port == 0) {
        port = server_.bind_to_any_port(settings.host);
    } else if (!server_.bind_to_port(settings.host, port)) {
        port = -1;
    }
    if (port < 0 || !server_.RaiseBacklog()) {
        Log("cannot listen on " + settings.host + ":" + std::to_string(settings.port) +
            (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
        return -1;
    }
    return port;
}

int Front::Serve(const sigset_t& stopSignals) {
    bool linkClean = true;
    std::thread reader(
        [this, &linkClean] { linkClean = link_.ReadReplies([this] { StopServer(); }); });
    std::thread signals([this, &stopSignals] {
        int taken = 0;
        sigwait(&stopSignals, &taken);
        if (!listenEnded_) StopServer();
    });

    // Returns once the server is stopped and every handler has answered.
    server_.listen_after_bind();
    listenEnded_ = true;

    // Wakes the signal thread when no signal came: it waits for one.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    link_.Stop();
    reader.join();
    if (!linkClean) Log("the master sent a reply that breaks the contract; stopped");
    return linkClean ? 0 : 1;
}

bool Front::Relay(Json::Value message, const httplib::Request& req, httplib::Response& res,
                  MasterReply& reply) {
    if (!link_.Call(std::move(message), reply)) {
        Refuse(req, res, kShuttingDown);
        return false;
    }
    Answer(res, reply.status, reply.body);
    return true;
}

void Front::ForwardApiCall(const ClientApiCall& call, const httplib::Request& req,
                           httplib::Response& res) {
    Json::Value message;
    message["type"] = "api";
    message["session"] = SessionCookie(CookieHeaders(req));
    message["client"] = req.remote_addr;
    message["api"] = call.api;
    message["version"] = call.version;
    message["method"] = call.method;
    message["params"] = call.params;
    MasterReply reply;
    Relay(std::move(message), req, res, reply);
}

void Front::Login(const httplib::Request& req, httplib::Response& res) {
    ClientLogin login;
    std::string reason;
    if (!ParseLoginBody(req.body, login, reason))
        return Refuse(req, res, kMalformedRequest, reason);
    Json::Value message;
    message["type"] = "login";
    message["user"] = login.user;
    message["password"] = login.password;
    message["client"] = req.remote_addr;
    MasterReply reply;
    if (Relay(std::move(message), req, res, reply) && reply.status == 200 &&
        !reply.session.empty()) {
        res.set_header("Set-Cookie", SessionCookieHeader(reply.session, false));
    }
}

void Front::Logout(const httplib::Request& req, httplib::Response& res) {
    Json::Value message;
    message["type"] = "logout";
    message["session"] = SessionCookie(CookieHeaders(req));
    MasterReply reply;
    Relay(std::move(message), req, res, reply);
    // Whatever the master says, the browser need not keep the cookie.
    res.set_header("Set-Cookie", SessionCookieHeader("", true));
}

void Front::Page(httplib::Response& res) {
    const std::string nonce = PageNonce();
    std::vector<char> policy(sizeof kPagePolicy + 2 * nonce.size());
    std::snprintf(policy.data(), policy.size(), kPagePolicy, nonce.c_str(), nonce.c_str());
    res.set_header("Content-Security-Policy", policy.data());
    res.set_content(StaticPage(nonce), "text/html; charset=utf-8");
}

void Front::StopServer() {
    if (stopAsked_.exchange(true)) return;
    // The library's stop() does nothing before listen_after_bind() has
    // started; a stop asked for earlier waits for it.
    while (!server_.is_running() && !listenEnded_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_.stop();
}

}  // namespace

int RunFront(int masterFd, const FrontSettings& settings) {
    // SIGTERM and SIGINT (a terminal's Ctrl-C reaches the whole process
    // group) are taken by one thread with sigwait(), so they are blocked
    // before any thread starts. SIGHUP reloads the master's configuration;
    // the front has none. A peer that is gone is an error, not SIGPIPE.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);

    Front front(masterFd);
    const int port = front.Bind(settings);
    if (port < 0) return 1;
    std::string error;
    SystemUser frontUser;
    if (!settings.user.empty() &&
        (!LookUpSystemUser(settings.user, frontUser, error) || !BecomeForGood(frontUser, error))) {
        Log(error);
        return 1;
    }
    Json::Value ready;
    ready["type"] = "ready";
    ready["port"] = port;
    if (!WriteFrame(masterFd, ready)) {
        Log("cannot tell the master that the front is ready");
        return 1;
    }
    return front.Serve(stopSignals);
}

}  // namespace orva
