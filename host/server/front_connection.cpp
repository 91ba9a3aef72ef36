#include "server/front_connection.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "server/access_log.h"
#include "server/front_http.h"

namespace orva {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes asked for at once while a connection waits for a request; the
// rest of a request is read with room for it.
constexpr size_t kReadChunk = 512;
// What of a head is held before it ends, CRLFs included.
constexpr size_t kHeldHead = 2 * kMaxHead;

}  // namespace

Connection::Connection(tcp::socket socket, FrontPort& front, unsigned loop,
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
    // For the answers written at once (WriteResponse): a write the socket
    // cannot take now says so instead of blocking the loop. Asio's own
    // operations do not wait either way.
    stream_.socket().non_blocking(true, ignored);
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
    beast::async_detect_ssl(
        stream_, buffer_, [self = shared_from_this()](beast::error_code error, bool hello) {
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
            self->tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream&>>(
                self->stream_, *self->tlsContext_);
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
    route_ = CountedRoute::Other;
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
        // What is held is parsed here first: a request that came whole, as
        // most do, is handled now rather than by a read that finds it all
        // in the buffer and completes in a later turn of the loop. The
        // rest of one that did not is read as before.
        parser_->eager(true);
        beast::error_code parsed;
        while (!parser_->is_done()) {
            const size_t used = parser_->put(buffer_.data(), parsed);
            buffer_.consume(used);
            if (parsed || used == 0) break;
        }
        if (parser_->is_done() || (parsed && parsed != http::error::need_more)) {
            return OnRead(parsed);
        }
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
    RequestHead head = HeadOf(std::string(request.method_string()), std::string(request.target()));
    for (const auto& field : request) {
        head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    head.keepAlive = request.keep_alive();
    route_ = RouteOf(head.path, front_.files());
    // Each request its own: a proxy sends many clients' down one connection.
    const RequestClient client = ClientOf(head, peer_, tls_ != nullptr, front_.Trusts(peer_));
    client_ = client.address;
    secure_ = client.secure;
    if (std::optional<Refused> refused = Screen(head, secure_)) {
        return Refuse(refused->refusal, refused->reason, refused->close);
    }
    if (!head.keepAlive || served_ >= kKeepAliveRequests) keepAlive_ = false;
    Routed routed = Route(head, request.body(), front_.files(), client_);
    if (head.method == "POST" && head.path == "/api/login") {
        // The password is in the route's login alone from here on (the
        // body's storage is wiped as it goes).
        WipeRead();
        WipeBytes(request.body().data(), request.body().size());
    }
    Carry(std::move(routed));
}

void Connection::Carry(Routed routed) {
    switch (routed.kind) {
        case Routed::Kind::Refused:
            return Refuse(routed.refused->refusal, routed.refused->reason, routed.refused->close);
        case Routed::Kind::WebFile: {
            Reply reply;
            reply.type = routed.file->type;
            // Kept, but asked about again each time: a new version is seen
            // at once, and an unchanged one costs a 304.
            reply.headers.emplace_back("Cache-Control", "no-cache");
            reply.headers.emplace_back("ETag", routed.file->etag);
            reply.headers.emplace_back("Content-Security-Policy", kPagePolicy);
            if (routed.notModified) {
                reply.status = 304;
            } else {
                reply.body = routed.file->body;
            }
            reply.headOnly = routed.headOnly;
            return Respond(std::move(reply));
        }
        case Routed::Kind::NotFound: {
            Reply reply = RefusalReply(kNotFound);
            reply.what = "request=" + QuotedForLog(requestLine_);
            reply.headOnly = routed.headOnly;
            return Respond(std::move(reply));
        }
        case Routed::Kind::Download:
            download_ = std::move(routed.download);
            return front_.SubmitJob(loop_, std::move(routed.job), Completion());
        case Routed::Kind::Job: return front_.SubmitJob(loop_, std::move(routed.job), Completion());
        case Routed::Kind::Login: return front_.SubmitLogin(std::move(routed.login), Completion());
        case Routed::Kind::Logout:
            return front_.SubmitLogout(std::move(routed.logout), Completion());
        case Routed::Kind::Metrics: {
            routed.job.params["front"] = FamiliesJson(front_.Metrics());
            return front_.SubmitJob(loop_, std::move(routed.job),
                                    [done = Completion()](Reply reply) {
                                        if (reply.status == 200) reply.type = kPrometheusType;
                                        done(std::move(reply));
                                    });
        }
    }
}

// Dispatched, not posted: a reply made on the connection's own loop (its
// worker's answer, most often) is answered at once rather than in a turn
// of the loop of its own; one made elsewhere is posted to it.
Done Connection::Completion() {
    return [self = shared_from_this()](Reply reply) {
        asio::dispatch(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
            self->Respond(std::move(reply));
        });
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
void Connection::Respond(Reply reply) {
    if (closed_) return;
    if (download_) {
        reply.what += " path=" + QuotedForLog(download_->path);
        // A folder's zip holds its worker while it is read: bounded. The
        // pipe closes with the refused file, and its worker stops.
        if (reply.file && reply.file->streamed) {
            zipSlot_ = front_.TakeZipSlot(reply.user);
            if (!zipSlot_) {
                Reply busy =
                    RefusalReply(kBusy,
                                 "too many folder downloads are being made at once; try again when "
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
    if (!reply.what.empty()) HoldLine(AccessLine(client_, reply.user, reply.what, reply.code, took));
    front_.Count(route_, reply.status, Clock::now() - started_);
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
    // Written once the loop has run what else is ready: the answers made
    // meanwhile, on any of its connections, have their lines held too,
    // and the first of them to be written writes them all.
    asio::post(stream_.get_executor(), [self = shared_from_this(), close] {
        WriteHeldLines();
        self->WriteResponse(close);
    });
}

void Connection::WriteResponse(bool close) {
    writer_.emplace(*response_);
    if (!tls_ && stream_.socket().non_blocking()) {
        // Most answers fit the socket's buffer: written now, they need no
        // timer (a write that is done at once cannot be slow), and the
        // loop no turn for a write's completion.
        beast::error_code error;
        http::write(stream_.socket(), *writer_, error);
        if (error != asio::error::would_block) return OnWritten(error, close);
    }
    // What the socket does not take now is written within kWriteTime.
    stream_.expires_after(kWriteTime);
    WithStream([this, close](auto& stream) {
        http::async_write(stream, *writer_,
                          [self = shared_from_this(), close](beast::error_code error, size_t) {
                              self->OnWritten(error, close);
                          });
    });
}

void Connection::OnWritten(beast::error_code error, bool close) {
    writer_.reset();
    zipSlot_.reset();
    headWriter_.reset();
    downloadHead_.reset();
    response_.reset();
    if (error || close) return Close();
    WaitForRequest();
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

}  // namespace orva
