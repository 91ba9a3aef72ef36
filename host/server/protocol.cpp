#include "server/protocol.h"

#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/wipe.h"

namespace orva {

namespace {

std::string HexText(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += kDigits[static_cast<unsigned char>(c) >> 4];
        text += kDigits[static_cast<unsigned char>(c) & 0x0f];
    }
    return text;
}

bool FromHex(const std::string& text, std::string& bytes) {
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

constexpr const char* kStatusNames[] = {"served",         "unknown_api", "unknown_version",
                                        "unknown_method", "no_session",  "change_by_get",
                                        "not_administrator"};

// Each message's fields are written once, in its Wire<M>::Fields, as calls
// on an Io: the Writer makes the frame from them, the Reader reads them
// back, each member of the type it must have (`ok` ends false when one is
// missing or of another type). A secret is the frame's tail, a descriptor
// the one that comes with it.
template <typename Number>
Json::Value WholeValue(Number value) {
    if constexpr (std::is_signed_v<Number>) {
        return Json::Value(Json::Int64(value));
    } else {
        return Json::Value(Json::UInt64(value));
    }
}

class Writer {
public:
    Json::Value header{Json::objectValue};
    std::string tail;
    UniqueFd fd;

    void Text(const char* key, const std::string& value) { header[key] = value; }
    template <typename Number>
    void Whole(const char* key, Number value) {
        header[key] = WholeValue(value);
    }
    void Flag(const char* key, bool value) { header[key] = value; }
    void TextList(const char* key, const std::vector<std::string>& values) {
        Json::Value& list = header[key] = Json::Value(Json::arrayValue);
        for (const std::string& value : values) list.append(value);
    }
    void Object(const char* key, const Json::Value& value) { header[key] = value; }
    // Bytes as stored; the header is JSON text, so hex.
    void Bytes(const char* key, const std::string& value) { header[key] = HexText(value); }
    void Status(const char* key, JobStatus value) {
        header[key] = kStatusNames[static_cast<int>(value)];
    }
    // A message sent from a const reference keeps its secret: the tail is
    // a copy in storage of its own. One sent by value gives its tail up.
    void Tail(const std::string& value) { tail = SecretString(value); }
    void Tail(std::string& value) { tail = std::move(value); }
    void Pass(UniqueFd& value) { fd = std::move(value); }
    template <typename Part, typename Describe>
    void Optional(const char* key, std::optional<Part>& part, Describe describe) {
        if (!part) return;
        Writer inner;
        describe(inner, *part);
        header[key] = std::move(inner.header);
        if (inner.fd.valid()) fd = std::move(inner.fd);
    }
};

class Reader {
public:
    explicit Reader(Frame& frame) : Reader(frame, frame.header) {}

    void Text(const char* key, std::string& value) {
        const Json::Value& field = header_[key];
        if (field.isString()) {
            value = field.asString();
        } else {
            ok = false;
        }
    }
    template <typename Number>
    void Whole(const char* key, Number& value) {
        const Json::Value& field = header_[key];
        if (field.isIntegral() && !field.isBool()) {
            value = static_cast<Number>(field.asLargestInt());
        } else {
            ok = false;
        }
    }
    void Flag(const char* key, bool& value) {
        const Json::Value& field = header_[key];
        if (field.isBool()) {
            value = field.asBool();
        } else {
            ok = false;
        }
    }
    void TextList(const char* key, std::vector<std::string>& values) {
        const Json::Value& list = header_[key];
        if (!list.isArray()) ok = false;
        for (const Json::Value& value : list) {
            if (!value.isString()) ok = false;
            if (value.isString()) values.push_back(value.asString());
        }
    }
    void Object(const char* key, Json::Value& value) {
        value = header_[key];
        if (!value.isObject()) ok = false;
    }
    void Bytes(const char* key, std::string& value) {
        std::string text;
        Text(key, text);
        if (!FromHex(text, value)) ok = false;
    }
    void Status(const char* key, JobStatus& value) {
        std::string name;
        Text(key, name);
        bool known = false;
        for (size_t i = 0; i < std::size(kStatusNames); ++i) {
            if (name == kStatusNames[i]) {
                value = static_cast<JobStatus>(i);
                known = true;
            }
        }
        if (!known) ok = false;
    }
    // The receiver takes the tail over, and wipes it once used.
    void Tail(std::string& value) { value = std::move(frame_.tail); }
    void Pass(UniqueFd& value) {
        value = std::move(frame_.fd);
        if (!value.valid()) ok = false;
    }
    template <typename Part, typename Describe>
    void Optional(const char* key, std::optional<Part>& part, Describe describe) {
        if (!header_.isMember(key)) return;
        Reader inner(frame_, header_[key]);
        describe(inner, part.emplace());
        if (!inner.ok) ok = false;
    }

    bool ok = true;

private:
    // Anything but an object (a peer's broken nesting) has no fields.
    Reader(Frame& frame, const Json::Value& header)
        : ok(header.isObject()), frame_(frame), header_(header.isObject() ? header : Empty()) {}
    static const Json::Value& Empty() {
        static const Json::Value empty(Json::objectValue);
        return empty;
    }
    Frame& frame_;
    const Json::Value& header_;
};

// Each message's type and its one field list, which Fields calls on an Io
// (a Writer or a Reader); `m` is const when sent from a const reference.
template <typename Message>
struct Wire;

template <>
struct Wire<FrontSetup> {
    static constexpr MessageType kType = MessageType::FrontSetup;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Text("host", m.host);
        io.Whole("port", m.port);
        io.Text("user", m.user);
        io.Whole("threads", m.threads);
        io.Whole("max_connections", m.maxConnections);
        io.Whole("keepalive_seconds", m.keepAliveSeconds);
        io.Whole("queue_limit", m.queueLimit);
        io.Whole("job_timeout_seconds", m.jobTimeoutSeconds);
        io.Text("web_dir", m.webDir);
        io.Text("tls_certificate", m.tlsCertificate);
        io.TextList("trusted_proxies", m.trustedProxies);
        io.Tail(m.tlsKey);
    }
};

template <>
struct Wire<WebFolder> {
    static constexpr MessageType kType = MessageType::WebFolder;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Pass(m.folder);
    }
};

template <>
struct Wire<Listener> {
    static constexpr MessageType kType = MessageType::Listener;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Pass(m.socket);
    }
};

template <>
struct Wire<Ready> {
    static constexpr MessageType kType = MessageType::Ready;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole("port", m.port);
    }
};

template <>
struct Wire<Login> {
    static constexpr MessageType kType = MessageType::Login;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole("id", m.id);
        io.Text("user", m.user);
        io.Text("client", m.client);
        io.Text("known_browser", m.knownBrowser);
        io.Tail(m.password);
    }
};

template <>
struct Wire<LoginReply> {
    static constexpr MessageType kType = MessageType::LoginReply;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole("id", m.id);
        io.Whole("status", m.status);
        io.Whole("code", m.code);
        io.Text("known_browser", m.knownBrowser);
        io.Tail(m.session);
    }
};

template <>
struct Wire<Logout> {
    static constexpr MessageType kType = MessageType::Logout;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole("id", m.id);
        io.Tail(m.session);
    }
};

template <>
struct Wire<LogoutReply> {
    static constexpr MessageType kType = MessageType::LogoutReply;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole("id", m.id);
        io.Text("user", m.user);
    }
};

template <>
struct Wire<AddWorker> {
    static constexpr MessageType kType = MessageType::AddWorker;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole("slot", m.slot);
        io.Pass(m.channel);
    }
};

template <>
struct Wire<RetireWorker> {
    static constexpr MessageType kType = MessageType::RetireWorker;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole("slot", m.slot);
    }
};

template <>
struct Wire<Overdue> {
    static constexpr MessageType kType = MessageType::Overdue;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole("slot", m.slot);
    }
};

template <>
struct Wire<Stop> {
    static constexpr MessageType kType = MessageType::Stop;
    template <typename Io, typename M>
    static void Fields(Io&, M&) {}
};

template <>
struct Wire<WorkerSetup> {
    static constexpr MessageType kType = MessageType::WorkerSetup;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole("slot", m.slot);
        io.Text("config", m.config);
        // The key is raw bytes; it travels as the tail, not as JSON text.
        io.Tail(m.key);
        io.Pass(m.store);
    }
};

template <>
struct Wire<Job> {
    static constexpr MessageType kType = MessageType::Job;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole("id", m.id);
        io.Text("client", m.client);
        io.Text("api", m.api);
        io.Whole("version", m.version);
        io.Text("method", m.method);
        io.Object("params", m.params);
        io.Flag("via_get", m.viaGet);
        io.Flag("metrics", m.metrics);
        io.Tail(m.session);
    }
};

template <>
struct Wire<Answer> {
    static constexpr MessageType kType = MessageType::Answer;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole("id", m.id);
        io.Status("status", m.status);
        io.Text("user", m.user);
        io.Whole("code", m.code);
        io.Whole("http_status", m.httpStatus);
        io.Text("detail", m.detail);
        io.Flag("restored", m.restored);
        io.Flag("last", m.last);
        io.Optional("file", m.file, [](auto& part, auto& file) {
            part.Flag("streamed", file.streamed);
            part.Whole("length", file.length);
            part.Text("type", file.type);
            part.Bytes("name", file.name);
            part.Text("tag", file.tag);
            part.Whole("modified", file.modified);
            part.Flag("inline", file.inlineShown);
            part.Pass(file.fd);
        });
        // The body is no secret and may be large: Send takes it over.
        io.Tail(m.body);
    }
};

template <>
struct Wire<StreamEnd> {
    static constexpr MessageType kType = MessageType::StreamEnd;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole("id", m.id);
        io.Flag("restored", m.restored);
        io.Flag("last", m.last);
        io.Flag("whole", m.whole);
    }
};

template <typename Message>
Writer Written(Message& m) {
    Writer writer;
    Wire<std::remove_const_t<Message>>::Fields(writer, m);
    return writer;
}

template <typename Message>
void Queue(Channel& channel, Message& m) {
    Writer writer = Written(m);
    channel.Queue(static_cast<uint8_t>(Wire<std::remove_const_t<Message>>::kType), writer.header,
                  std::move(writer.tail), std::move(writer.fd));
}

template <typename Message>
bool Read(Frame& frame, Message& m) {
    if (frame.type != static_cast<uint8_t>(Wire<Message>::kType)) return false;
    Reader reader(frame);
    Wire<Message>::Fields(reader, m);
    return reader.ok;
}

}  // namespace

Json::Value FrontSetupFields(const FrontSetup& message) { return Written(message).header; }

void Send(Channel& channel, const FrontSetup& message) { Queue(channel, message); }
void Send(Channel& channel, const Ready& message) { Queue(channel, message); }
void Send(Channel& channel, const Login& message) { Queue(channel, message); }
void Send(Channel& channel, const LoginReply& message) { Queue(channel, message); }
void Send(Channel& channel, const Logout& message) { Queue(channel, message); }
void Send(Channel& channel, const LogoutReply& message) { Queue(channel, message); }
void Send(Channel& channel, AddWorker message) { Queue(channel, message); }
void Send(Channel& channel, const RetireWorker& message) { Queue(channel, message); }
void Send(Channel& channel, const Overdue& message) { Queue(channel, message); }
void Send(Channel& channel, const Stop& message) { Queue(channel, message); }
void Send(Channel& channel, WorkerSetup message) { Queue(channel, message); }
void Send(Channel& channel, const Job& message) { Queue(channel, message); }
void Send(Channel& channel, Answer message) { Queue(channel, message); }
void Send(Channel& channel, const StreamEnd& message) { Queue(channel, message); }
void Send(Channel& channel, WebFolder message) { Queue(channel, message); }
void Send(Channel& channel, Listener message) { Queue(channel, message); }

bool Decode(Frame& frame, FrontSetup& message) { return Read(frame, message); }
bool Decode(Frame& frame, Ready& message) { return Read(frame, message); }
bool Decode(Frame& frame, Login& message) { return Read(frame, message); }
bool Decode(Frame& frame, LoginReply& message) { return Read(frame, message); }
bool Decode(Frame& frame, Logout& message) { return Read(frame, message); }
bool Decode(Frame& frame, LogoutReply& message) { return Read(frame, message); }
bool Decode(Frame& frame, AddWorker& message) { return Read(frame, message); }
bool Decode(Frame& frame, RetireWorker& message) { return Read(frame, message); }
bool Decode(Frame& frame, Overdue& message) { return Read(frame, message); }
bool Decode(Frame& frame, Stop& message) { return Read(frame, message); }
bool Decode(Frame& frame, WorkerSetup& message) { return Read(frame, message); }
bool Decode(Frame& frame, Job& message) { return Read(frame, message); }
bool Decode(Frame& frame, Answer& message) { return Read(frame, message); }
bool Decode(Frame& frame, StreamEnd& message) { return Read(frame, message); }
bool Decode(Frame& frame, WebFolder& message) { return Read(frame, message); }
bool Decode(Frame& frame, Listener& message) { return Read(frame, message); }

}  // namespace orva
