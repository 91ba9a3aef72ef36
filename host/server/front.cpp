#include "server/front.h"

#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/json.h"
#include "common/log.h"
#include "common/percent.h"
#include "common/random.h"
#include "common/wipe.h"
#include "config/config.h"
#include "identity/system_user.h"
#include "server/access_log.h"
#include "server/channel.h"
#include "server/download_headers.h"
#include "server/front_dispatch.h"
#include "server/front_reply.h"
#include "server/front_request.h"
#include "server/known_browser.h"
#include "server/protocol.h"
#include "server/refusals.h"
#include "server/sandbox.h"
#include "server/tls_context.h"
#include "server/web_files.h"
#include "server/zip_slots.h"

namespace orva {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A request's body, and the buffer it is read through, give back their
// storage wiped: a login's body holds a password, and they grow (moving to
// new storage) as a request comes in.
using WipedBody = http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;
using Request = http::request<WipedBody>;
using ReadBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// What one request may make the front hold: the request line 8 KiB, a
// header line 8 KiB, the request line and the headers together 16 KiB, a
// body 64 KiB. A client has 10 s to send a whole request once its first
// byte came, and 5 s for each write of the answer; a kept-alive connection
// serves at most 100 requests.
constexpr size_t kMaxLine = 8 * 1024;
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 64 * 1024;
constexpr std::chrono::seconds kRequestTime{10};
constexpr std::chrono::seconds kWriteTime{5};
constexpr unsigned kKeepAliveRequests = 100;
// Bytes asked for at once while a connection waits for a request; the
// rest of a request is read with room for it.
constexpr size_t kReadChunk = 512;
// What of a head is held before it ends, CRLFs included.
constexpr size_t kHeldHead = 2 * kMaxHead;

// The web application loads its own script, style and pictures, and
// nothing from anywhere else; no inline script or style runs.
constexpr const char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void Log(const std::string& line) { LogLine("front: " + line); }

// Two years, as Mozilla's guidelines give it; no subdomains, which may be
// other servers.
constexpr char kStrictTransport[] = "max-age=63072000";

// The Date every answer carries (RFC 9110: an origin server with a clock
// sends it).
std::string DateNow() { return HttpDate(static_cast<int64_t>(::time(nullptr))); }

// A whole answer in one send, before the connection is let go unread: to
// a client past max_connections, or one speaking plain HTTP to TLS.
void SendRefusal(int socket, const char* status, const Refusal& refusal,
                 const std::string& reason) {
    const std::string body = CompactJson(RefusalBody(refusal, reason));
    const std::string text = std::string("HTTP/1.1 ") + status + "\r\nDate: " + DateNow() +
                             "\r\nContent-Type: application/json\r\n"
                             "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
                             "Connection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(socket, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Sent with logins only, and kept for as long as it is valid.
std::string KnownBrowserCookieHeader(const std::string& value) {
    return std::string(KnownBrowsers::kCookie) + "=" + value +
           "; HttpOnly; SameSite=Strict; Path=/api/login; Max-Age=" +
           std::to_string(std::chrono::seconds(KnownBrowsers::kLifetime).count());
}

std::string SessionCookieHeader(const std::string& value, bool clear) {
    std::string header =
        std::string(kSessionCookie) + "=" + value + "; HttpOnly; SameSite=Strict; Path=/";
    if (clear) header += "; Max-Age=0";
    return header;
}

class Front;

// One client connection: reads a request (bounded in size and time),
// answers it, and waits for the next while the connection is kept alive.
// Its handlers run one at a time on its own strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `tls`: the context of the front's TLS, or null for plain HTTP.
    Connection(tcp::socket socket, Front& front, unsigned loop,
               std::shared_ptr<asio::ssl::context> tls);
    ~Connection();

    // On the connection's own strand, where all its handlers run.
    void Start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            if (self->tlsContext_) return self->Handshake();
            self->WaitForRequest();
        });
    }
    // Ends a connection that is waiting for its next request; one in the
    // middle of a request answers it first.
    void CloseIfIdle();

private:
    // The stream requests are read from and answers written to: the TCP
    // stream, or TLS over it. Its timeouts are the TCP stream's either way.
    template <typename Use>
    void WithStream(Use use) {
        if (tls_) {
            use(*tls_);
        } else {
            use(stream_);
        }
    }
    // What comes first decides: a TLS hello is answered, anything else
    // (plain HTTP to the TLS port) is told to use https and let go.
    void Handshake();
    void WaitForRequest();
    void ReadRequest();
    void ReadHead();
    void OnRead(beast::error_code error);
    void Handle(Request request);
    // Wipes the bytes the buffer holds but a next request's, sent ahead:
    // what the request just read came through.
    void WipeRead();
    void Refuse(const Refusal& refusal, const std::string& reason = "", bool close = false);
    void Respond(Reply reply);
    void OnWritten(beast::error_code error, bool close);
    // A download: the head, then the file by sendfile(2), or a pipe's
    // content in chunks as it comes.
    void StartDownload(Reply reply, bool close);
    void SendFile(bool close);
    void PumpPipe(bool close);
    // The access line of a method's answer that comes as it is made, once
    // it ended: with the code of its last line (the answer), or `cut` says
    // why it has none.
    void WriteStreamLine(const char* cut);
    // A stream that cannot be finished: cut off without its last chunk,
    // which tells the client it failed, and logged with `why`.
    void CutStream(const std::string& why);
    void Close();
    // A reply made on another strand comes back to this one.
    Done Completion();

    Front& front_;
    const unsigned loop_;  // the front's event loop it runs on
    beast::tcp_stream stream_;
    std::shared_ptr<asio::ssl::context> tlsContext_;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream&>> tls_;
    // Served over TLS, here or (as a trusted proxy says) before the proxy:
    // the cookie is Secure, and the site's own origin is https.
    bool secure_ = false;
    ReadBuffer buffer_;
    std::optional<http::request_parser<WipedBody>> parser_;
    std::shared_ptr<http::response<http::string_body>> response_;
    // What a download request asked, and the file being sent.
    struct DownloadAsk {
        bool head = false;
        std::string path;
        std::string range;
        std::string ifRange;
        std::string ifNoneMatch;
    };
    std::optional<DownloadAsk> download_;
    std::shared_ptr<http::response<http::empty_body>> downloadHead_;
    std::shared_ptr<http::response_serializer<http::empty_body>> headWriter_;
    UniqueFd sending_;
    uint64_t sendFrom_ = 0;
    uint64_t sendEnd_ = 0;  // one past the last byte
    std::unique_ptr<asio::posix::stream_descriptor> pipe_;
    std::shared_ptr<StreamOutcome> streamEnded_;
    std::unique_ptr<ZipSlots::Held> zipSlot_;  // while a folder's zip is sent
    std::string cutWho_;  // who asked what, for the line of a stream cut off
    std::vector<char> chunk_;
    std::string chunkHead_;
    // A streamed answer's access line, written when it ends, and the end of
    // what it sent so far, where its answer line is.
    struct StreamLine {
        std::string user;
        std::string what;
        int code = 0;
    };
    std::optional<StreamLine> streamLine_;
    std::string streamTail_;
    asio::steady_timer sendWait_;
    std::string peer_;    // the socket's peer
    std::string client_;  // the peer, or the client a trusted proxy names
    std::string requestLine_;  // method and path, for a refusal's access line
    Clock::time_point started_;
    unsigned served_ = 0;
    bool idle_ = false;
    bool keepAlive_ = true;
    bool closed_ = false;
};

class Front {
public:
    Front(unsigned loops, std::unique_ptr<Channel> master, const FrontSetup& setup);

    bool Bind(int& port, std::string& error);
    bool ReportReady(int port);
    // Runs every loop, one thread each, until the front has ended.
    void Run();
    int status() const { return status_; }

    // From any connection's strand: the reply comes through `done`. A job
    // stays on the connection's own loop unless that one has no idle
    // worker and another has.
    void SubmitJob(unsigned loop, Job job, Done done);
    void SubmitLogin(Login login, Done done);
    void SubmitLogout(Logout logout, Done done);
    void BeginStop();

    bool stopping() const { return shared_.stopping.load(); }
    bool Trusts(const std::string& peer) const {
        return std::find(setup_.trustedProxies.begin(), setup_.trustedProxies.end(), peer) !=
               setup_.trustedProxies.end();
    }
    // TLS's context for new connections, set before Run and replaced on
    // the master's TlsUpdate (on loop 0, where connections are accepted).
    void UseTls(std::shared_ptr<asio::ssl::context> tls) { tls_ = std::move(tls); }
    // Set once, before Run.
    void Serve(WebFiles files) { files_ = std::move(files); }
    const WebFiles& files() const { return files_; }
    std::chrono::seconds keepAlive() const { return std::chrono::seconds(setup_.keepAliveSeconds); }
    void Opened(Connection* connection);
    void Closed(Connection* connection);
    ZipSlots& zipSlots() { return zipSlots_; }
    // How many workers the front holds now, on every loop.
    unsigned workers() const {
        unsigned count = 0;
        for (const auto& dispatcher : dispatchers_) count += dispatcher->workers();
        return count;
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
    uint64_t nextId_ = 1;
    bool ended_ = false;
    int status_ = 0;

};

// --- Connection -----------------------------------------------------------

Connection::Connection(tcp::socket socket, Front& front, unsigned loop,
                       std::shared_ptr<asio::ssl::context> tls)
    // The buffer holds what is read and not yet parsed, a head at most:
    // a body goes into the request as it is parsed.
    : front_(front),
      loop_(loop),
      stream_(std::move(socket)),
      tlsContext_(std::move(tls)),
      buffer_(kHeldHead + kReadChunk),
      sendWait_(stream_.get_executor()) {
    beast::error_code ignored;
    peer_ = stream_.socket().remote_endpoint(ignored).address().to_string();
    client_ = peer_;
    // Answers are small and written in pieces: without this, Nagle's
    // algorithm holds each one back until the client's delayed ack.
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    front_.Opened(this);
}

Connection::~Connection() { front_.Closed(this); }

void Connection::CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        if (self->idle_) self->Close();
    });
}

void Connection::Handshake() {
    stream_.expires_after(kRequestTime);
    beast::async_detect_ssl(stream_, buffer_, [self = shared_from_this()](beast::error_code error,
                                                                           bool hello) {
        if (error) return self->Close();
        if (!hello) {
            // As nginx does: a plain request on the TLS port is told so, in
            // plain HTTP, and let go.
            SendRefusal(self->stream_.socket().native_handle(), "400 Bad Request",
                        kMalformedRequest, "this port speaks HTTPS: use an https:// address");
            LogLine(AccessLine(self->client_, "", "request=\"plain HTTP to the TLS port\"",
                               kMalformedRequest.code, 0));
            return self->Close();
        }
        self->tls_ =
            std::make_unique<beast::ssl_stream<beast::tcp_stream&>>(self->stream_, *self->tlsContext_);
        self->tls_->async_handshake(asio::ssl::stream_base::server, self->buffer_.data(),
                                    [self](beast::error_code failed, size_t used) {
                                        // An old protocol, no shared cipher, a
                                        // client that gave up: nothing to answer.
                                        if (failed) return self->Close();
                                        self->buffer_.consume(used);
                                        self->secure_ = true;
                                        self->WaitForRequest();
                                    });
    });
}

void Connection::WaitForRequest() {
    if (closed_) return;
    if (front_.stopping() && served_ > 0) return Close();
    if (buffer_.size() > 0) return ReadRequest();
    // An idle connection holds as little as it can: thousands of them wait
    // at once. What the last request needed is given back.
    parser_.reset();
    buffer_.shrink_to_fit();
    idle_ = true;
    // A new connection has the request time to start its first request; a
    // kept-alive one may stay idle for the keep-alive limit.
    stream_.expires_after(served_ == 0 ? kRequestTime : front_.keepAlive());
    WithStream([this](auto& stream) {
        stream.async_read_some(buffer_.prepare(kReadChunk),
                               [self = shared_from_this()](beast::error_code error, size_t bytes) {
                                   self->idle_ = false;
                                   if (error) return self->Close();
                                   self->buffer_.commit(bytes);
                                   self->ReadRequest();
                               });
    });
}

void Connection::ReadRequest() {
    started_ = Clock::now();
    requestLine_.clear();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHead));
    parser_->body_limit(kMaxBody);
    stream_.expires_after(kRequestTime);
    ReadHead();
}

// The head is read whole before the parser sees it: the parser's
// header_limit bounds only what it has not yet taken in, and it takes a
// head sent a line at a time in line by line, however long it goes on. The
// bound here is on bytes held, CRLFs and all (twice the head's bound, which
// Handle then counts exactly); a head that goes past it is refused there,
// before it ends.
void Connection::ReadHead() {
    const auto held = buffer_.data();
    const std::string_view view(static_cast<const char*>(held.data()), held.size());
    if (view.find("\r\n\r\n") != std::string_view::npos) {
        WithStream([this](auto& stream) {
            http::async_read(stream, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code error, size_t) {
                                 self->OnRead(error);
                             });
        });
        return;
    }
    if (view.size() > kHeldHead) {
        return Refuse(kMalformedRequest, "the request's head is too large", true);
    }
    // What does not even start as a request line (a TLS hello, a stray
    // protocol) is told so at once, not after the request time.
    for (const char c : view) {
        if (c == ' ') break;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')) {
            return Refuse(kMalformedRequest, "the request is not HTTP/1.1 as it must be", true);
        }
    }
    WithStream([this](auto& stream) {
        stream.async_read_some(buffer_.prepare(kReadChunk),
                               [self = shared_from_this()](beast::error_code error, size_t bytes) {
                                   if (error) return self->OnRead(error);
                                   self->buffer_.commit(bytes);
                                   self->ReadHead();
                               });
    });
}

void Connection::OnRead(beast::error_code error) {
    if (parser_->is_header_done()) {
        const auto& header = parser_->get();
        requestLine_ = std::string(header.method_string()) + " " +
                       std::string(header.target().substr(0, header.target().find('?')));
    }
    if (error == http::error::body_limit) return Refuse(kTooLarge, "", true);
    if (error == http::error::end_of_stream || error == beast::error::timeout ||
        error == asio::error::eof || error == asio::error::connection_reset) {
        // A client that went quiet or away gets no answer: it is not
        // listening. One that sent part of a request and stalled is cut off.
        return Close();
    }
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
        return Refuse(kMalformedRequest, "the request's head is too large", true);
    }
    if (error) return Refuse(kMalformedRequest, "the request is not HTTP/1.1 as it must be", true);
    Handle(parser_->release());
}

void Connection::WipeRead() {
    // The whole storage but the unread bytes, moved to its start.
    const auto free = buffer_.prepare(buffer_.capacity() - buffer_.size());
    WipeBytes(free.data(), free.size());
}

void Connection::Handle(Request request) {
    ++served_;
    const std::string target(request.target());
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    // The bounds, counted as the client sent them: "METHOD target
    // HTTP/1.1" and each "Name: value" without their CRLFs.
    const size_t requestLine = request.method_string().size() + 1 + target.size() + 9;
    if (requestLine > kMaxLine) return Refuse(kTooLarge, "", true);
    size_t head = requestLine;
    for (const auto& field : request) {
        const size_t line = field.name_string().size() + 2 + field.value().size();
        if (line > kMaxLine) return Refuse(kMalformedRequest, "a header line is too long", true);
        head += line;
    }
    if (head > kMaxHead) return Refuse(kMalformedRequest, "the request's head is too large", true);
    if (!request.keep_alive() || served_ >= kKeepAliveRequests) keepAlive_ = false;
    std::vector<std::string> cookies;
    for (const auto& field : request) {
        if (field.name() == http::field::cookie) cookies.emplace_back(field.value());
    }
    // Each request its own: a proxy sends many clients' down one connection.
    client_ = peer_;
    secure_ = tls_ != nullptr;
    if (front_.Trusts(peer_)) {
        // Every line of a header, joined as one list: a proxy that adds
        // its own line after the client's means its line, the last one.
        const auto header = [&request](const char* name) {
            std::string joined;
            for (const auto& field : request) {
                if (!beast::iequals(field.name_string(), name)) continue;
                if (!joined.empty()) joined += ", ";
                joined.append(field.value().data(), field.value().size());
            }
            return joined;
        };
        const Forwarded said =
            ReadForwarded(header("X-Forwarded-For"), header("X-Forwarded-Proto"));
        if (!said.address.empty()) client_ = said.address;
        if (!tls_ && said.protoKnown) secure_ = said.https;
    }
    const bool post = request.method() == http::verb::post;
    const bool get = request.method() == http::verb::get;
    // Only "chunked" is a transfer coding the front reads; with any other a
    // body's length cannot be told, and guessing it is how requests are
    // smuggled past a proxy.
    const auto coding = request.find(http::field::transfer_encoding);
    if (coding != request.end() && !beast::iequals(coding->value(), "chunked")) {
        return Refuse(kMalformedRequest, "the transfer coding is not chunked", true);
    }
    // A browser sends a cross-site request with the user's cookie; none is
    // served. A page of another site may post a form (text/plain, no
    // preflight) or be told by a mail to fetch; it cannot set the
    // Content-Type to JSON without asking first, nor hide where it came
    // from. The page itself may still be opened from a link.
    if (post || path.rfind("/api", 0) == 0) {
        const auto site = request.find("Sec-Fetch-Site");
        const auto origin = request.find(http::field::origin);
        const auto host = request.find(http::field::host);
        const std::string own = (secure_ ? "https://" : "http://") +
                                (host == request.end() ? std::string() : std::string(host->value()));
        if ((site != request.end() && beast::iequals(site->value(), "cross-site")) ||
            (origin != request.end() && origin->value() != own)) {
            return Refuse(kCrossSite);
        }
    }
    if (post) {
        const auto type = request.find(http::field::content_type);
        std::string media = type == request.end() ? "" : std::string(type->value());
        media = media.substr(0, media.find(';'));
        while (!media.empty() && media.back() == ' ') media.pop_back();
        if (!beast::iequals(media, "application/json")) {
            return Refuse(kMalformedRequest, "a POST must carry application/json");
        }
    }
    const bool noBody = post && request.find(http::field::content_length) == request.end() &&
                        request.find(http::field::transfer_encoding) == request.end();

    const bool headOnly = request.method() == http::verb::head;
    if ((get || headOnly) && front_.files().Find(path) != nullptr) {
        const WebFile& file = *front_.files().Find(path);
        Reply reply;
        reply.type = file.type;
        // Kept, but asked about again each time: a new version is seen at
        // once, and an unchanged one costs a 304.
        reply.headers.emplace_back("Cache-Control", "no-cache");
        reply.headers.emplace_back("ETag", file.etag);
        reply.headers.emplace_back("Content-Security-Policy", kPagePolicy);
        const auto known = request.find(http::field::if_none_match);
        if (known != request.end() && EntityTagListed(std::string(known->value()), file.etag)) {
            reply.status = 304;
        } else {
            reply.body = file.body;
        }
        reply.headOnly = headOnly;
        return Respond(std::move(reply));
    }
    if ((get || headOnly) && path == "/api/download") {
        std::multimap<std::string, std::string> form;
        DownloadForm asked;
        std::string reason;
        if (!ParseQuery(query, form, reason) || !ParseDownloadForm(form, asked, reason)) {
            return Refuse(kMalformedRequest, reason);
        }
        const auto header = [&](http::field field) {
            const auto found = request.find(field);
            return found == request.end() ? std::string() : std::string(found->value());
        };
        download_ = DownloadAsk{headOnly, asked.path, header(http::field::range),
                                header(http::field::if_range), header(http::field::if_none_match)};
        Job job;
        job.session = SessionCookie(cookies);
        job.client = client_;
        job.api = "ORVA.Files";
        job.version = 1;
        job.method = "download";
        // Any bytes a name may hold, through the job's JSON text.
        job.params["epath"] = PercentEncoded(asked.path, true);
        job.params["inline"] = asked.inlineAsked ? "1" : "0";
        job.viaGet = true;
        return front_.SubmitJob(loop_, std::move(job), Completion());
    }
    if (post && path == "/api/logout") {
        Logout logout;
        logout.session = SessionCookie(cookies);
        return front_.SubmitLogout(std::move(logout), Completion());
    }
    if (noBody && (path == "/api" || path == "/api/login")) {
        return Refuse(kMalformedRequest, "the request has no body");
    }
    if (post && path == "/api/login") {
        ClientLogin login;
        std::string reason;
        const bool parsed = ParseLoginBody(request.body(), login, reason);
        // The password is in `login` alone from here on (the body's
        // storage is wiped as it goes).
        WipeRead();
        WipeBytes(request.body().data(), request.body().size());
        if (!parsed) return Refuse(kMalformedRequest, reason);
        // No user may have a longer name; the master is not asked (its
        // throttle would have to remember the name).
        if (login.user.size() > kMaxNameBytes) {
            Wipe(login.password);
            return Refuse(kMalformedRequest, "the user name is too long");
        }
        Login message;
        message.user = std::move(login.user);
        message.password = std::move(login.password);
        message.client = client_;
        message.knownBrowser = CookieValue(cookies, KnownBrowsers::kCookie);
        return front_.SubmitLogin(std::move(message), Completion());
    }
    if ((post || get) && path == "/api") {
        ClientApiCall call;
        std::string reason;
        std::multimap<std::string, std::string> form;
        const bool parsed =
            post ? ParseApiBody(request.body(), call, reason)
                 : ParseQuery(query, form, reason) && ParseApiForm(form, call, reason);
        if (!parsed) return Refuse(kMalformedRequest, reason);
        Job job;
        job.session = SessionCookie(cookies);
        job.client = client_;
        job.api = std::move(call.api);
        job.version = call.version;
        job.method = std::move(call.method);
        job.params = std::move(call.params);
        job.viaGet = !post;
        return front_.SubmitJob(loop_, std::move(job), Completion());
    }
    // A browser asks for what the page never links (/favicon.ico, a
    // bookmark to an old file): not there, which is no fault of the request.
    const bool route =
        path == "/api" || path == "/api/login" || path == "/api/logout" || path == "/api/download";
    if ((get || headOnly) && !route) {
        Reply reply = RefusalReply(kNotFound);
        reply.what = "request=" + QuotedForLog(requestLine_);
        reply.headOnly = headOnly;
        return Respond(std::move(reply));
    }
    Refuse(kMalformedRequest, "no such route or method");
}

Done Connection::Completion() {
    return [self = shared_from_this()](Reply reply) {
        asio::post(self->stream_.get_executor(),
                   [self, reply = std::move(reply)]() mutable { self->Respond(std::move(reply)); });
    };
}

void Connection::Refuse(const Refusal& refusal, const std::string& reason, bool close) {
    Reply reply = RefusalReply(refusal, reason);
    reply.what = "request=" + QuotedForLog(requestLine_);
    reply.close = close;
    Respond(std::move(reply));
}

// The HTTP status of a download the module refused: its JSON body says
// why, the status says it to the browser.
unsigned DownloadStatus(int code) {
    switch (code) {
        case 2001: return 400;
        case 2002:
        case 2007:
        case 2008: return 403;
        case 2004:
        case 2005:
        case 2006: return 404;
        case 2009: return 409;
        default: return 500;
    }
}

void Connection::Respond(Reply reply) {
    if (closed_) return;
    if (download_) {
        reply.what += " path=" + QuotedForLog(download_->path);
        // A folder's zip holds its worker while it is read: bounded. The
        // pipe closes with the refused file, and its worker stops.
        if (reply.file && reply.file->streamed) {
            zipSlot_ = front_.zipSlots().Take(reply.user, front_.workers());
            if (!zipSlot_) {
                Reply busy = RefusalReply(
                    kBusy, "too many folder downloads are being made at once; try again when "
                           "one has ended");
                busy.user = std::move(reply.user);
                busy.what = std::move(reply.what);
                busy.close = reply.close;
                reply = std::move(busy);
            }
        }
        if (reply.file) {
            const bool close = reply.close || !keepAlive_ || front_.stopping();
            return StartDownload(std::move(reply), close);
        }
        if (reply.status == 200 && reply.code != 0) reply.status = DownloadStatus(reply.code);
        download_.reset();
    } else if (reply.file) {
        // A method's answer that comes as it is made (a long restore's
        // progress): streamed like a download, with nothing to resume.
        download_ = DownloadAsk();
        const bool close = reply.close || !keepAlive_ || front_.stopping();
        return StartDownload(std::move(reply), close);
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    if (!reply.what.empty()) LogLine(AccessLine(client_, reply.user, reply.what, reply.code, took));
    const bool close = reply.close || !keepAlive_ || front_.stopping();
    response_ = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), 11);
    response_->set(http::field::date, DateNow());
    response_->set(http::field::content_type, reply.type);
    response_->set("X-Content-Type-Options", "nosniff");
    response_->set(http::field::cache_control, "no-store");
    // A reply's own header takes the place of a default above; each
    // cookie is a header of its own.
    for (const auto& [name, value] : reply.headers) {
        if (!beast::iequals(name, "Set-Cookie")) {
            response_->set(name, value);
            continue;
        }
        // Over TLS the cookie is never sent without it.
        response_->insert(name, secure_ ? value + "; Secure" : value);
    }
    if (secure_) response_->set(http::field::strict_transport_security, kStrictTransport);
    response_->body() = std::move(reply.body);
    response_->keep_alive(!close);
    response_->prepare_payload();
    if (reply.headOnly) response_->body().clear();
    stream_.expires_after(kWriteTime);
    WithStream([this, close](auto& stream) {
        http::async_write(stream, *response_,
                          [self = shared_from_this(), close](beast::error_code error, size_t) {
                              self->OnWritten(error, close);
                          });
    });
}

void Connection::StartDownload(Reply reply, bool close) {
    AnswerFile file = std::move(*reply.file);
    // A method's answer made as it is sent (no name: no file) is done when
    // its stream ends; a file's is once the worker handed it over.
    if (file.streamed && file.name.empty()) {
        streamLine_ = StreamLine{reply.user, reply.what, reply.code};
        streamTail_.clear();
    } else {
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
        LogLine(AccessLine(client_, reply.user, reply.what, reply.code, took));
    }
    streamEnded_ = std::move(reply.ended);
    cutWho_ = "client=" + client_ + " user=" + QuotedForLog(reply.user) + " " + reply.what;
    const DownloadAsk ask = std::move(*download_);
    download_.reset();
    const std::string etag = EntityTag(file.tag);
    auto head = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    head->set(http::field::date, DateNow());
    head->set(http::field::content_type, file.type);
    head->set("X-Content-Type-Options", "nosniff");
    // A user's file is kept by no cache, the browser's neither: on a shared
    // machine the next person at it must not find it there. The tags still
    // let a download resume (If-Range) and a client that kept it ask.
    head->set(http::field::cache_control, "no-store");
    // A stream made for this request (no name) is no file to save.
    if (!file.name.empty()) {
        head->set(http::field::etag, etag);
        head->set(http::field::last_modified, HttpDate(file.modified));
        head->set(http::field::content_disposition, Disposition(file.name, file.inlineShown));
    }
    // Even shown in place, a file is a document with no rights: no script,
    // no plug-in, nothing loaded from elsewhere.
    head->set("Content-Security-Policy",
              "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; sandbox");
    if (secure_) head->set(http::field::strict_transport_security, kStrictTransport);
    head->keep_alive(!close);
    bool body = !ask.head;
    sendFrom_ = 0;
    sendEnd_ = file.length;
    if (file.streamed) {
        head->chunked(!ask.head);
    } else {
        head->set(http::field::accept_ranges, "bytes");
        uint64_t first = 0;
        uint64_t last = 0;
        const bool rangeHolds = ask.ifRange.empty() || ask.ifRange == etag;
        if (!ask.ifNoneMatch.empty() && TagMatches(ask.ifNoneMatch, etag)) {
            head->result(http::status::not_modified);
            body = false;
        } else if (!ask.range.empty() && rangeHolds) {
            switch (ReadRange(ask.range, file.length, first, last)) {
                case RangeAsk::Whole: break;
                case RangeAsk::Part:
                    head->result(http::status::partial_content);
                    head->set(http::field::content_range, "bytes " + std::to_string(first) + "-" +
                                                              std::to_string(last) + "/" +
                                                              std::to_string(file.length));
                    sendFrom_ = first;
                    sendEnd_ = last + 1;
                    break;
                case RangeAsk::Unsatisfiable:
                    head->result(http::status::range_not_satisfiable);
                    head->set(http::field::content_range,
                              "bytes */" + std::to_string(file.length));
                    sendEnd_ = 0;
                    body = false;
                    break;
            }
        }
        if (head->result() != http::status::not_modified) head->content_length(sendEnd_ - sendFrom_);
    }
    downloadHead_ = head;
    headWriter_ = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    sending_ = std::move(file.fd);
    const bool streamed = file.streamed;
    stream_.expires_after(kWriteTime);
    WithStream([this, close, body, streamed](auto& stream) {
    http::async_write_header(
        stream, *headWriter_,
        [self = shared_from_this(), close, body, streamed](beast::error_code error, size_t) {
            if (error) return self->Close();
            if (!body) {
                self->sending_.reset();
                return self->OnWritten(error, close);
            }
            if (streamed) return self->PumpPipe(close);
            self->SendFile(close);
        });
    });
}

// As much as the socket takes now, then again once it has room: the
// kernel copies from the file to the socket, nothing passes through here.
void Connection::SendFile(bool close) {
    constexpr uint64_t kStep = 1 << 20;
    if (tls_) {
        // TLS encrypts here: the file passes through, a piece at a time.
        if (sendFrom_ >= sendEnd_) {
            sending_.reset();
            chunk_ = std::vector<char>();
            return OnWritten(beast::error_code(), close);
        }
        chunk_.resize(static_cast<size_t>(std::min<uint64_t>(256 * 1024, sendEnd_ - sendFrom_)));
        const ssize_t got = ::pread(sending_.get(), chunk_.data(), chunk_.size(),
                                    static_cast<off_t>(sendFrom_));
        if (got <= 0) return Close();  // it shrank, or cannot be read: cut off
        sendFrom_ += static_cast<uint64_t>(got);
        stream_.expires_after(kWriteTime);
        return asio::async_write(*tls_, asio::buffer(chunk_.data(), static_cast<size_t>(got)),
                                 [self = shared_from_this(), close](beast::error_code error, size_t) {
                                     if (error) return self->Close();
                                     self->SendFile(close);
                                 });
    }
    const int socket = stream_.socket().native_handle();
    while (sendFrom_ < sendEnd_) {
        off_t offset = static_cast<off_t>(sendFrom_);
        const ssize_t sent =
            ::sendfile(socket, sending_.get(), &offset, std::min(kStep, sendEnd_ - sendFrom_));
        if (sent > 0) {
            sendFrom_ += static_cast<uint64_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) {
            sendWait_.expires_after(kWriteTime);
            sendWait_.async_wait([self = shared_from_this()](beast::error_code error) {
                if (!error) self->Close();  // the client took nothing for too long
            });
            stream_.socket().async_wait(tcp::socket::wait_write,
                                        [self = shared_from_this(), close](beast::error_code error) {
                                            self->sendWait_.cancel();
                                            if (error) return self->Close();
                                            self->SendFile(close);
                                        });
            return;
        }
        // The file ended before its length (it shrank), or the socket
        // failed: the answer cannot be finished, only cut off.
        return Close();
    }
    sending_.reset();
    OnWritten(beast::error_code(), close);
}

// A pipe the worker fills (a folder as a zip): each read goes out as a
// chunk, and the pipe's end ends the answer.
void Connection::PumpPipe(bool close) {
    constexpr size_t kChunk = 64 * 1024;
    if (!pipe_) {
        pipe_ = std::make_unique<asio::posix::stream_descriptor>(stream_.get_executor(),
                                                                  sending_.release());
        chunk_.resize(kChunk);
    }
    pipe_->async_read_some(
        asio::buffer(chunk_), [self = shared_from_this(), close](beast::error_code error, size_t n) {
            if (error == asio::error::eof) {
                self->pipe_.reset();
                self->chunk_ = std::vector<char>();
                // The pipe ends as well when its worker dies: only the
                // worker's word that it wrote all makes the answer whole.
                const std::shared_ptr<StreamOutcome> ended = std::move(self->streamEnded_);
                return ended->Await(self->stream_.get_executor(), [self, close](bool whole) {
                    if (self->closed_) return;
                    if (!whole) return self->CutStream("the worker did not finish it");
                    self->chunkHead_ = "0\r\n\r\n";
                    self->stream_.expires_after(kWriteTime);
                    self->WithStream([self, close](auto& stream) {
                        asio::async_write(stream, asio::buffer(self->chunkHead_),
                                          [self, close](beast::error_code failed, size_t) {
                                              self->WriteStreamLine(
                                                  failed ? "the client went away" : nullptr);
                                              self->OnWritten(failed, close);
                                          });
                    });
                });
            }
            if (error) return self->CutStream("its pipe failed: " + error.message());
            if (self->streamLine_) {
                // The answer line is short: what ends the stream is kept.
                constexpr size_t kTail = 4096;
                self->streamTail_.append(self->chunk_.data(), n);
                if (self->streamTail_.size() > 2 * kTail) {
                    self->streamTail_.erase(0, self->streamTail_.size() - kTail);
                }
            }
            char size[24];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            self->chunkHead_ = size;
            const std::array<asio::const_buffer, 3> parts{asio::buffer(self->chunkHead_),
                                                          asio::buffer(self->chunk_.data(), n),
                                                          asio::buffer("\r\n", 2)};
            self->stream_.expires_after(kWriteTime);
            self->WithStream([self, close, parts](auto& stream) {
                asio::async_write(stream, parts, [self, close](beast::error_code failed, size_t) {
                    if (failed) return self->Close();
                    self->PumpPipe(close);
                });
            });
        });
}

void Connection::CutStream(const std::string& why) {
    // A method's stream says why in its access line, written at its end; a
    // download's access line was written as it started.
    if (streamLine_) {
        WriteStreamLine(why.c_str());
    } else {
        LogLine("stream cut off: " + cutWho_ + ": " + why);
    }
    Close();
}

void Connection::OnWritten(beast::error_code error, bool close) {
    zipSlot_.reset();
    headWriter_.reset();
    downloadHead_.reset();
    response_.reset();
    if (error || close) return Close();
    WaitForRequest();
}

void Connection::WriteStreamLine(const char* cut) {
    if (!streamLine_) return;
    StreamLine line = std::move(*streamLine_);
    streamLine_.reset();
    if (cut == nullptr) {
        std::string last = streamTail_;
        while (!last.empty() && last.back() == '\n') last.pop_back();
        Json::Value answer;
        std::string ignored;
        if (ParseJson(last.substr(last.rfind('\n') + 1), answer, ignored) && answer.isObject() &&
            answer["code"].isInt()) {
            line.code = answer["code"].asInt();
        } else {
            cut = "the answer ended before its last line";
        }
    }
    streamTail_ = std::string();
    if (cut != nullptr) line.what += std::string(" cut=") + QuotedForLog(cut);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    LogLine(AccessLine(client_, line.user, line.what, line.code, took));
}

void Connection::Close() {
    // A stream still waiting for its line is cut here: the client went
    // away or took too long. (A worker that ends early is cut by
    // CutStream, which says so.)
    WriteStreamLine("the client went away");
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    // A worker filling the pipe sees it break and stops.
    sendWait_.cancel();
    if (pipe_) pipe_->close(ignored);
    sending_.reset();
    zipSlot_.reset();
}

// --- Front ----------------------------------------------------------------

std::vector<std::unique_ptr<asio::io_context>> MakeLoops(unsigned count) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // Each loop is run by one thread, which Asio is told: it takes no lock
    // a single thread does not need.
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    return loops;
}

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

bool Front::Bind(int& port, std::string& error) {
    beast::error_code failed;
    const asio::ip::address address = asio::ip::make_address(setup_.host, failed);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(setup_.port));
    if (!failed) acceptor_.open(endpoint.protocol(), failed);
    // SO_REUSEADDR only: SO_REUSEPORT would let another process of the
    // same user bind the port beside us.
    if (!failed) acceptor_.set_option(asio::socket_base::reuse_address(true), failed);
    if (!failed) acceptor_.bind(endpoint, failed);
    if (!failed) acceptor_.listen(asio::socket_base::max_listen_connections, failed);
    if (failed) {
        error = "cannot listen on " + setup_.host + ":" + std::to_string(setup_.port) + ": " +
                failed.message();
        return false;
    }
    port = acceptor_.local_endpoint().port();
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

void Front::Closed(Connection* connection) {
    {
        const std::lock_guard<std::mutex> lock(connectionsMutex_);
        connections_.erase(connection);
    }
    --open_;
}

// New connections go to the loops in turn.
void Front::Accept() {
    const unsigned loop = nextLoop_;
    nextLoop_ = (nextLoop_ + 1) % static_cast<unsigned>(loops_.size());
    acceptor_.async_accept(asio::make_strand(*loops_[loop]), [this, loop](beast::error_code error,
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
    std::string what = "api=" + QuotedForLog(job.api) + " method=" + QuotedForLog(job.method) +
                       " version=" + std::to_string(job.version);
    // A restore or a roll back writes into a share: its line names what it
    // wrote from (a restore's path holds the snapshot, a roll back's is the
    // folder, `to` the snapshot), as a download's names what it read.
    if (job.api == "ORVA.Files" && (job.method == "restore" || job.method == "rollback")) {
        const Json::Value& params = job.params;  // const: no member is made
        const Json::Value& path = params["path"];
        const Json::Value& encoded = params["epath"];
        std::string bytes;
        if (path.isString()) {
            what += " path=" + QuotedForLog(path.asString());
        } else if (encoded.isString() && PercentDecoded(encoded.asString(), bytes)) {
            what += " path=" + QuotedForLog(bytes);
        }
        const Json::Value& to = params["to"];
        if (job.method == "rollback" && to.isString()) what += " to=" + QuotedForLog(to.asString());
    }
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

void Front::SubmitLogin(Login login, Done done) {
    asio::post(strand_, [this, login = std::move(login), done = std::move(done)]() mutable {
        if (!masterUp_ || ended_) {
            Wipe(login.password);
            Reply reply = RefusalReply(kShuttingDown);
            reply.user = login.user;
            reply.what = "login";
            return done(std::move(reply));
        }
        login.id = nextId_++;
        logins_[login.id] = {std::move(done), login.user, false};
        Send(*master_, login);
        // The password is wiped here, and its frame's tail once sent; the
        // connection wiped the bytes it read it from.
        Wipe(login.password);
        FlushMaster();
    });
}

void Front::SubmitLogout(Logout logout, Done done) {
    asio::post(strand_, [this, logout = std::move(logout), done = std::move(done)]() mutable {
        if (!masterUp_ || ended_) {
            Reply reply = RefusalReply(kShuttingDown);
            reply.what = "logout";
            reply.headers.emplace_back("Set-Cookie", SessionCookieHeader("", true));
            return done(std::move(reply));
        }
        logout.id = nextId_++;
        logins_[logout.id] = {std::move(done), "", true};
        Send(*master_, logout);
        FlushMaster();
    });
}

void Front::FlushMaster() {
    if (masterWriting_ || !masterUp_) return;
    const Channel::Io io = master_->Flush();
    if (io == Channel::Io::Broken) return MasterGone("cannot write to the master");
    if (io != Channel::Io::Again) return;
    masterWriting_ = true;
    masterWait_.async_wait(asio::posix::stream_descriptor::wait_write,
                           [this](beast::error_code error) {
                               masterWriting_ = false;
                               if (error) return;
                               FlushMaster();
                           });
}

void Front::ReadMaster() {
    masterWait_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this](beast::error_code error) {
                               if (error || !masterUp_) return;
                               const Channel::Io io = master_->Fill();
                               Frame frame;
                               bool broken = false;
                               while (masterUp_ && master_->Next(frame, broken))
                                   OnMasterFrame(frame);
                               if (broken)
                                   return MasterGone("the master sent what breaks the protocol");
                               if (io == Channel::Io::Closed || io == Channel::Io::Broken) {
                                   return MasterGone("the master went away");
                               }
                               if (masterUp_) ReadMaster();
                           });
}

// A login's or logout's reply is the end of it: answered, and forgotten.
void Front::AnswerLogin(std::map<uint64_t, PendingLogin>::iterator found, Reply answer) {
    Done done = std::move(found->second.done);
    logins_.erase(found);
    done(std::move(answer));
    MaybeEnd();
}

void Front::OnMasterFrame(Frame& frame) {
    const auto type = static_cast<MessageType>(frame.type);
    if (!Permitted(Peer::Master, Peer::Front, type)) {
        return MasterGone("the master sent a message it may not send");
    }
    switch (type) {
        case MessageType::LoginReply: {
            LoginReply reply;
            const auto found = Decode(frame, reply) ? logins_.find(reply.id) : logins_.end();
            if (found == logins_.end() || found->second.logout) {
                return MasterGone("a login reply that answers nothing");
            }
            Reply answer;
            answer.status = static_cast<unsigned>(reply.status);
            answer.code = reply.code;
            answer.user = found->second.user;
            answer.what = "login";
            if (reply.code == 0 && IsCookieValue(reply.session)) {
                Json::Value body(Json::objectValue);
                body["code"] = 0;
                body["data"]["session"] = reply.session;
                answer.body = CompactJson(body);
                answer.headers.emplace_back("Set-Cookie",
                                            SessionCookieHeader(reply.session, false));
                if (IsCookieValue(reply.knownBrowser)) {
                    answer.headers.emplace_back("Set-Cookie",
                                                KnownBrowserCookieHeader(reply.knownBrowser));
                }
            } else {
                for (const Refusal* refusal :
                     {&kLoginFailed, &kTooManyFailures, &kInternalError, &kShuttingDown, &kBusy}) {
                    if (refusal->code == reply.code) {
                        answer.body = CompactJson(RefusalBody(*refusal));
                    }
                }
                if (answer.body.empty()) answer.body = CompactJson(RefusalBody(kInternalError));
            }
            Wipe(reply.session);
            return AnswerLogin(found, std::move(answer));
        }
        case MessageType::LogoutReply: {
            LogoutReply reply;
            const auto found = Decode(frame, reply) ? logins_.find(reply.id) : logins_.end();
            if (found == logins_.end() || !found->second.logout) {
                return MasterGone("a logout reply that answers nothing");
            }
            Reply answer;
            answer.body = "{\"code\":0,\"data\":null}";
            answer.user = reply.user;
            answer.what = "logout";
            // Whatever the master says, the browser need not keep the cookie.
            answer.headers.emplace_back("Set-Cookie", SessionCookieHeader("", true));
            return AnswerLogin(found, std::move(answer));
        }
        case MessageType::AddWorker: {
            AddWorker added;
            if (!Decode(frame, added)) return MasterGone("an unusable worker channel");
            // To the loop with the fewest workers, so that each has its share,
            // and of those to one with jobs waiting.
            Dispatcher* target = dispatchers_[0].get();
            for (const auto& other : dispatchers_) {
                if (other->workers() < target->workers() ||
                    (other->workers() == target->workers() && other->waiting() > target->waiting())) {
                    target = other.get();
                }
            }
            owners_[added.slot] = target;
            target->TakeWorker(added.slot, std::move(added.channel));
            return;
        }
        case MessageType::RetireWorker: {
            RetireWorker retired;
            if (!Decode(frame, retired)) return MasterGone("an unusable retirement");
            const auto owner = owners_.find(retired.slot);
            if (owner != owners_.end()) {
                owner->second->Retire(retired.slot);
                owners_.erase(owner);
            }
            return;
        }
        case MessageType::TlsUpdate: {
            TlsUpdate update;
            if (!Decode(frame, update)) return MasterGone("an unusable TLS update");
            std::string error;
            std::shared_ptr<asio::ssl::context> renewed =
                MakeTlsContext(update.certificate, update.key, error);
            // The connections open keep the context they began with.
            if (renewed) {
                tls_ = std::move(renewed);
                Log("a renewed TLS certificate serves new connections");
            } else {
                Log("the renewed TLS certificate is refused, the one in use stays: " + error);
            }
            return;
        }
        case MessageType::Stop: return BeginStop();
        default: return MasterGone("the master sent a message it may not send");
    }
}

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

void Front::MasterGone(const std::string& why) {
    if (!masterUp_) return;
    if (!shared_.stopping) {
        Log(why + "; stopping");
        status_ = 1;
    }
    masterUp_ = false;
    beast::error_code ignored;
    masterWait_.close(ignored);
    // Without the master no login is answered and no worker comes back:
    // what waits is refused, the jobs in flight are answered, then the
    // front ends.
    for (auto& [id, pending] : logins_) {
        Reply reply = RefusalReply(kShuttingDown);
        reply.user = pending.user;
        reply.what = pending.logout ? "logout" : "login";
        pending.done(std::move(reply));
    }
    logins_.clear();
    for (const auto& dispatcher : dispatchers_) dispatcher->RefuseQueued(kShuttingDown);
    if (!shared_.stopping) StopTaking();
    MaybeEnd();
}

}  // namespace

int RunFront(int masterFd) {
    // SIGHUP reloads the master's configuration; the front has none. A
    // peer that is gone is an error, not SIGPIPE.
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);

    auto master = std::make_unique<Channel>(UniqueFd(masterFd));
    FrontSetup setup;
    if (!AwaitMessage(*master, Peer::Master, Peer::Front, setup)) {
        Log("no usable setup from the master");
        return 1;
    }
    // Room for every connection max_connections allows, and the front's
    // own few: raised while still root, who may raise the hard limit too.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t wanted = static_cast<rlim_t>(setup.maxConnections) + 64;
        if (files.rlim_max < wanted && geteuid() == 0) files.rlim_max = wanted;
        files.rlim_cur = std::min(wanted, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    Front front(std::max(1u, setup.threads), std::move(master), setup);
    int port = 0;
    std::string error;
    if (!front.Bind(port, error)) {
        Log(error);
        return 1;
    }
    const UniqueFd webFolder = OpenWebFolder(setup.webDir, error);
    if (!webFolder.valid()) {
        Log(error);
        return 1;
    }
    SystemUser frontUser;
    if (!setup.user.empty() &&
        (!LookUpSystemUser(setup.user, frontUser, error) || !BecomeForGood(frontUser, error))) {
        Log(error);
        return 1;
    }
    // The folder opened as root, its files read as front_user (see
    // web_files.h); before the sandbox, which opens no file.
    WebFiles web;
    if (!web.Load(webFolder, setup.webDir, error)) {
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
