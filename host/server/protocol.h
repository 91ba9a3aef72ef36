// The messages between the daemon's processes over the frames of
// server/channel.h. Each message's fields are listed once (protocol.cpp's
// Wire<M>), and its encoder and decoder both follow that list. Who may
// send what to whom is the table kPermits; each receiving side keeps a
// table of what it takes (Receipt, below), held to kPermits as it is
// compiled: a frame of a type its sender may not send is a broken peer,
// and the channel is dropped.
//
//   master -> front    FrontSetup, Listener (+ the listening socket), WebFolder (+
//                      the web folder), once each, first; then LoginReply, LogoutReply,
//                      AddWorker (+ the worker's channel), RetireWorker, Stop
//   front  -> master   Ready, Login, Logout, Overdue
//   master -> worker   WorkerSetup (+ the session store), once, first
//   front  -> worker   Job
//   worker -> front    Answer (+ an open file, for a download), StreamEnd
//
// A worker's channel is made by the master, which writes WorkerSetup on it
// and hands the other end to the front: from then on jobs and answers go
// between front and worker alone. Passwords cross only in Login (front to
// master); session ids in Login's reply, Logout and Job; the session store
// and its key only in WorkerSetup; the TLS key in FrontSetup. Each of these secrets is its frame's
// tail, never its header (see server/channel.h): a decoder takes the tail over, so that the
// message's owner wipes the one copy (common/wipe.h) once it is used. No
// message is logged.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "base/unique_fd.h"
#include "server/channel.h"

namespace orva {

enum class Peer : uint8_t { Master, Front, Worker };

enum class MessageType : uint8_t {
    FrontSetup = 1,
    Ready,
    Login,
    LoginReply,
    Logout,
    LogoutReply,
    AddWorker,
    RetireWorker,
    Overdue,
    Stop,
    WorkerSetup,
    Job,
    Answer,
    StreamEnd,
    WebFolder,
    Listener,
};

struct Permit {
    Peer from;
    Peer to;
    MessageType type;
};

inline constexpr Permit kPermits[] = {
    {Peer::Master, Peer::Front, MessageType::FrontSetup},
    {Peer::Master, Peer::Front, MessageType::WebFolder},
    {Peer::Master, Peer::Front, MessageType::Listener},
    {Peer::Master, Peer::Front, MessageType::LoginReply},
    {Peer::Master, Peer::Front, MessageType::LogoutReply},
    {Peer::Master, Peer::Front, MessageType::AddWorker},
    {Peer::Master, Peer::Front, MessageType::RetireWorker},
    {Peer::Master, Peer::Front, MessageType::Stop},
    {Peer::Front, Peer::Master, MessageType::Ready},
    {Peer::Front, Peer::Master, MessageType::Login},
    {Peer::Front, Peer::Master, MessageType::Logout},
    {Peer::Front, Peer::Master, MessageType::Overdue},
    {Peer::Master, Peer::Worker, MessageType::WorkerSetup},
    {Peer::Front, Peer::Worker, MessageType::Job},
    {Peer::Worker, Peer::Front, MessageType::Answer},
    {Peer::Worker, Peer::Front, MessageType::StreamEnd},
};

// Whether `from` may send `type` to `to`.
constexpr bool Permitted(Peer from, Peer to, MessageType type) {
    for (const Permit& permit : kPermits) {
        if (permit.from == from && permit.to == to && permit.type == type) return true;
    }
    return false;
}

// What the front needs to serve: where it listens, whom it is, and the
// bounds on clients. The master starts a
// new front whenever any of it changes.
struct FrontSetup {
    std::string host;
    int port = 0;
    std::string user;  // empty: stay as is (the daemon is not root)
    unsigned threads = 1;
    unsigned maxConnections = 10000;
    unsigned keepAliveSeconds = 60;
    unsigned queueLimit = 256;
    unsigned jobTimeoutSeconds = 30;
    std::string webDir;
    // PEM texts, both empty without TLS. The key is a secret: it travels in
    // the frame's tail, which is wiped once sent.
    std::string tlsCertificate;
    std::string tlsKey;
    std::vector<std::string> trustedProxies;
};

// The socket the front accepts on, bound to FrontSetup's host and port by
// the master (server/listener.h).
struct Listener {
    UniqueFd socket;
};

// The web application's folder, opened by the master (front_user need not
// be able to walk to it); the front reads its files as front_user.
struct WebFolder {
    UniqueFd folder;
};

struct Ready {
    int port = 0;
};

struct Login {
    uint64_t id = 0;
    std::string user;
    std::string password;
    std::string client;
    std::string knownBrowser;  // the browser's known-browser cookie, if any
};

// The master's answer to a login: the HTTP status and body's code, and on
// success the session id and a known-browser token for the browser.
struct LoginReply {
    uint64_t id = 0;
    int status = 0;
    int code = 0;
    std::string session;
    std::string knownBrowser;
};

struct Logout {
    uint64_t id = 0;
    std::string session;
};

struct LogoutReply {
    uint64_t id = 0;
    std::string user;  // whose session ended; empty when none was live
};

struct AddWorker {
    unsigned slot = 0;
    UniqueFd channel;  // the front's end of the worker's channel
};

struct RetireWorker {
    unsigned slot = 0;
};

struct Overdue {
    unsigned slot = 0;
};

struct Stop {};

struct WorkerSetup {
    unsigned slot = 0;
    std::string config;  // JSON text of the configuration, without hashes
    std::string key;     // the session store's key (raw bytes)
    UniqueFd store;      // the session store's region
};

struct Job {
    uint64_t id = 0;
    std::string session;
    std::string client;
    std::string api;
    int version = 0;
    std::string method;
    Json::Value params{Json::objectValue};
    bool viaGet = false;  // the GET form: only a method that changes nothing is served
    // GET /metrics: `params` holds the front's families ("front",
    // metrics_text.h); the worker checks who asks and adds the rest.
    bool metrics = false;
};

// How a job ended in the worker.
enum class JobStatus {
    Served,
    UnknownApi,
    UnknownVersion,
    UnknownMethod,
    NoSession,
    ChangeByGet,
    NotAdministrator,
};

// A download's open file, for the front to stream (see framework/download.h).
struct AnswerFile {
    UniqueFd fd;
    bool streamed = false;  // a pipe, read to its end; else a regular file of `length`
    uint64_t length = 0;
    std::string type;
    std::string name;
    std::string tag;
    int64_t modified = 0;
    bool inlineShown = false;
};

struct Answer {
    uint64_t id = 0;
    JobStatus status = JobStatus::Served;
    std::string user;  // whose session the job ran on; empty for NoSession
    int code = 0;      // Served: the module's code, for the access line
    // Served: the HTTP status the module chose (0: 200), and what the
    // access line names besides the method (" name=value...", quoted).
    unsigned httpStatus = 0;
    std::string detail;
    std::string body;      // Served: the HTTP body, {"code":N,"data":V}
    bool restored = true;  // false: the worker ends after this answer
    bool last = false;     // the worker takes no further job (recycled)
    // A download, in place of the body. The worker is still busy with the
    // job (it may be filling the pipe) until its StreamEnd.
    std::optional<AnswerFile> file;
};

// The end of a job answered with a download: the worker is free again, or
// ends (`restored`, `last` as in Answer).
struct StreamEnd {
    uint64_t id = 0;
    bool restored = true;
    bool last = false;
    bool whole = true;  // the stream was written to its end
};

// Each message's encoder queues it on a channel; each decoder reads it from
// a frame of its type, false for a frame that does not hold one.
void Send(Channel& channel, const FrontSetup& message);
// FrontSetup's fields as Send writes them, the key aside:
// two setups with the same fields set the front up alike.
std::string FrontSetupFields(const FrontSetup& message);
void Send(Channel& channel, const Ready& message);
void Send(Channel& channel, const Login& message);
void Send(Channel& channel, const LoginReply& message);
void Send(Channel& channel, const Logout& message);
void Send(Channel& channel, const LogoutReply& message);
void Send(Channel& channel, AddWorker message);
void Send(Channel& channel, const RetireWorker& message);
void Send(Channel& channel, const Overdue& message);
void Send(Channel& channel, const Stop& message);
void Send(Channel& channel, WorkerSetup message);
void Send(Channel& channel, const Job& message);
void Send(Channel& channel, Answer message);
void Send(Channel& channel, const StreamEnd& message);
void Send(Channel& channel, WebFolder message);
void Send(Channel& channel, Listener message);

bool Decode(Frame& frame, FrontSetup& message);
bool Decode(Frame& frame, Ready& message);
bool Decode(Frame& frame, Login& message);
bool Decode(Frame& frame, LoginReply& message);
bool Decode(Frame& frame, Logout& message);
bool Decode(Frame& frame, LogoutReply& message);
bool Decode(Frame& frame, AddWorker& message);
bool Decode(Frame& frame, RetireWorker& message);
bool Decode(Frame& frame, Overdue& message);
bool Decode(Frame& frame, Stop& message);
bool Decode(Frame& frame, WorkerSetup& message);
bool Decode(Frame& frame, Job& message);
bool Decode(Frame& frame, Answer& message);
bool Decode(Frame& frame, StreamEnd& message);
bool Decode(Frame& frame, WebFolder& message);
bool Decode(Frame& frame, Listener& message);

// A receiving side's table, one row per message it takes (the habit of
// OpenSSH's monitor table): the type, whether it may come only once on a
// channel, and `take`, which decodes the frame and hands the message to
// the side's handler (Take below makes one). A frame of a type that is in
// no row, a once row's type come again, or a frame that does not hold its
// message, breaks the protocol: the side drops the channel.
template <typename Side, typename... Context>
struct Receipt {
    MessageType type;
    bool once;
    bool (*take)(Side& side, Frame& frame, Context... context);
    const char* unusable;  // what the side logs of a frame that holds no such message
};

// A row's `take` for Side's handler of Message: (side.*Handle)(context...,
// message), once decoded.
template <typename Side, typename Message, auto Handle, typename... Context>
bool Take(Side& side, Frame& frame, Context... context) {
    Message message;
    if (!Decode(frame, message)) return false;
    (side.*Handle)(context..., std::move(message));
    return true;
}

// What a side has taken of its once rows, per channel.
using TakenOnce = std::bitset<256>;

// Hands `frame` to its row's handler. Null when it was taken; else why the
// channel is to be dropped: `unexpected` for a type no row takes (or a once
// row's come again), the row's `unusable` for a frame that holds no message.
template <typename Side, size_t N, typename... Context>
const char* Deliver(const Receipt<Side, Context...> (&table)[N], TakenOnce& taken,
                    const char* unexpected, Side& side, Frame& frame, Context... context) {
    for (const Receipt<Side, Context...>& row : table) {
        if (static_cast<uint8_t>(row.type) != frame.type) continue;
        if (row.once && taken.test(frame.type)) return unexpected;
        if (row.once) taken.set(frame.type);
        return row.take(side, frame, context...) ? nullptr : row.unusable;
    }
    return unexpected;
}

// Whether a receiving side's table takes only what `from` may send `to`:
// each table is held to kPermits where it is defined (a static_assert).
template <typename Side, size_t N, typename... Context>
constexpr bool TakesOnlyPermitted(const Receipt<Side, Context...> (&table)[N], Peer from, Peer to) {
    for (const Receipt<Side, Context...>& row : table) {
        if (!Permitted(from, to, row.type)) return false;
    }
    return true;
}

// Blocking: the next frame on `channel`, which must be a `Message` that
// `from` may send to `to`. For a child's setup, before it has a loop.
template <typename Message>
bool AwaitMessage(Channel& channel, Peer from, Peer to, Message& message) {
    Frame frame;
    return channel.Await(frame) && Permitted(from, to, static_cast<MessageType>(frame.type)) &&
           Decode(frame, message);
}

}  // namespace orva
