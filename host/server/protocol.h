// The messages between the daemon's processes, each with one encoder and
// one decoder, over the frames of server/channel.h. Who may send what to
// whom is the table kPermits: a frame of a type its sender may not send is
// a broken peer, and the channel is dropped.
//
//   master -> front    FrontSetup, TlsUpdate, LoginReply, LogoutReply, AddWorker (+ the
//                      worker's channel), RetireWorker, Stop
//   front  -> master   Ready, Login, Logout, Overdue
//   master -> worker   WorkerSetup (+ the session store), once, first
//   front  -> worker   Job
//   worker -> front    Answer (+ an open file, for a download), StreamEnd
//
// A worker's channel is made by the master, which writes WorkerSetup on it
// and hands the other end to the front: from then on jobs and answers go
// between front and worker alone. Passwords cross only in Login (front to
// master); session ids in Login's reply, Logout and Job; the session store
// and its key only in WorkerSetup; the TLS key in FrontSetup and
// TlsUpdate. Each of these secrets is its frame's tail, never a header's
// JSON (see server/channel.h): a decoder takes the tail over, so that the
// message's owner wipes the one copy (common/wipe.h) once it is used. No
// message is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
    TlsUpdate,
};

// Whether `from` may send `type` to `to`.
bool Permitted(Peer from, Peer to, MessageType type);

// What the front needs to serve: where to listen, whom to become, and the
// bounds on clients.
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
    std::vector<std::string> trustedProxies;  // the web application's files, read once as `user`
};

// A renewed certificate and key, read by the master on SIGHUP, for the
// front's new connections.
struct TlsUpdate {
    std::string certificate;
    std::string key;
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
};

// How a job ended in the worker.
enum class JobStatus { Served, UnknownApi, UnknownVersion, UnknownMethod, NoSession, ChangeByGet };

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
    std::string user;      // whose session the job ran on; empty for NoSession
    int code = 0;          // Served: the module's code, for the access line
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
// FrontSetup's fields as Send writes them, the key aside: two setups with
// the same fields set the front up alike.
Json::Value FrontSetupFields(const FrontSetup& message);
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
void Send(Channel& channel, const TlsUpdate& message);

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
bool Decode(Frame& frame, TlsUpdate& message);

// Blocking: the next frame on `channel`, which must be a `Message` that
// `from` may send to `to`. For a child's setup, before it has a loop.
template <typename Message>
bool AwaitMessage(Channel& channel, Peer from, Peer to, Message& message) {
    Frame frame;
    return channel.Await(frame) && Permitted(from, to, static_cast<MessageType>(frame.type)) &&
           Decode(frame, message);
}

}  // namespace orva
