// One client connection of the front: reads a request (bounded in size
// and time), has it screened and routed (front_route.h), hands it on
// through its front (front_port.h) or answers it itself, writes the answer
// (a download or a stream as front_stream.cpp sends it) and the access
// line, and waits for the next while the connection is kept alive. Its
// handlers run one at a time on its loop's one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/unique_fd.h"
#include "common/wipe.h"
#include "server/front_port.h"
#include "server/front_reply.h"
#include "server/front_route.h"
#include "server/stream_outcome.h"
#include "server/zip_slots.h"

namespace orva {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A request's body, and the buffer it is read through, give back their
// storage wiped: a login's body holds a password, and they grow (moving to
// new storage) as a request comes in.
using WipedBody = http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;
using Request = http::request<WipedBody>;
using ReadBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// A client has 10 s to send a whole request once its first byte came, and
// 5 s for each write of the answer; a kept-alive connection serves at most
// 100 requests.
constexpr std::chrono::seconds kRequestTime{10};
constexpr std::chrono::seconds kWriteTime{5};
constexpr unsigned kKeepAliveRequests = 100;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `tls`: the context of the front's TLS, or null for plain HTTP.
    Connection(tcp::socket socket, FrontPort& front, unsigned loop,
               std::shared_ptr<asio::ssl::context> tls);
    ~Connection();

    // On the connection's loop, where all its handlers run.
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
    // What a routed request becomes: handed on, or answered here.
    void Carry(Routed routed);
    // Wipes the bytes the buffer holds but a next request's, sent ahead:
    // what the request just read came through.
    void WipeRead();
    void Refuse(const Refusal& refusal, const std::string& reason = "", bool close = false);
    void Respond(Reply reply);
    // Writes response_: at once as far as the socket takes it, the rest
    // within kWriteTime.
    void WriteResponse(bool close);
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
    // A reply made on another loop (or by the master's answer) comes back
    // to this one.
    Done Completion();

    FrontPort& front_;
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
    std::optional<http::response_serializer<http::string_body>> writer_;  // of response_
    // What a download request asked, and the file being sent.
    std::optional<DownloadAsk> download_;
    std::shared_ptr<http::response<http::empty_body>> downloadHead_;
    std::shared_ptr<http::response_serializer<http::empty_body>> headWriter_;
    UniqueFd sending_;
    uint64_t sendFrom_ = 0;
    uint64_t sendEnd_ = 0;  // one past the last byte
    std::unique_ptr<asio::posix::stream_descriptor> pipe_;
    std::shared_ptr<StreamOutcome> streamEnded_;
    std::unique_ptr<ZipSlots::Held> zipSlot_;  // while a folder's zip is sent
    std::string cutWho_;                       // who asked what, for the line of a stream cut off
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
    std::string peer_;         // the socket's peer
    std::string client_;       // the peer, or the client a trusted proxy names
    std::string requestLine_;  // method and path, for a refusal's access line
    CountedRoute route_ = CountedRoute::Other;  // what the request is counted as
    std::chrono::steady_clock::time_point started_;
    unsigned served_ = 0;
    bool idle_ = false;
    bool keepAlive_ = true;
    bool closed_ = false;
};

}  // namespace orva
