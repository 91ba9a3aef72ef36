#include "server/protocol.h"

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/wipe.h"

namespace orva {

namespace {

// Each message's fields are written once, in its Wire<M>::Fields, as calls
// on an Io: the Writer makes the frame's header from them, the Reader reads
// them back in the same order. On the wire each field is a kind byte and
// its value (numbers in network order): the Reader refuses a field of
// another kind, a length past the header's end, and bytes left over, so a
// frame holds its message or nothing (`ok` ends false). A secret is the
// frame's tail, a descriptor the one that comes with it. The header is
// bytes, not JSON: making and parsing JSON text cost the front and the
// worker a tenth of their time per request.
enum Kind : char {
    kText = 't',
    kWhole = 'w',
    kFlag = 'f',
    kList = 'l',
    kObject = 'o',
    kStatus = 's',
    kPart = 'p',
};

constexpr uint8_t kLastStatus = static_cast<uint8_t>(JobStatus::NotAdministrator);

class Writer {
public:
    std::string header;
    std::string tail;
    UniqueFd fd;

    void Text(const std::string& value) {
        header += kText;
        Length(value.size());
        header += value;
    }
    template <typename Number>
    void Whole(Number value) {
        static_assert(std::is_integral_v<Number> && sizeof(Number) <= 8);
        header += kWhole;
        Number64(static_cast<uint64_t>(value));
    }
    void Flag(bool value) {
        header += kFlag;
        header += static_cast<char>(value ? 1 : 0);
    }
    void TextList(const std::vector<std::string>& values) {
        header += kList;
        Length(values.size());
        for (const std::string& value : values) Text(value);
    }
    // Parameters stay JSON: the module reads them as a JSON value.
    void Object(const Json::Value& value) {
        header += kObject;
        const std::string text = CompactJson(value);
        Length(text.size());
        header += text;
    }
    void Status(JobStatus value) {
        header += kStatus;
        header += static_cast<char>(value);
    }
    // A message sent from a const reference keeps its secret: the tail is
    // a copy in storage of its own. One sent by value gives its tail up.
    void Tail(const std::string& value) { tail = SecretString(value); }
    void Tail(std::string& value) { tail = std::move(value); }
    void Pass(UniqueFd& value) { fd = std::move(value); }
    // A part that may be missing: a flag, then its fields when present.
    template <typename Part, typename Describe>
    void Optional(std::optional<Part>& part, Describe describe) {
        header += kPart;
        header += static_cast<char>(part ? 1 : 0);
        if (part) describe(*this, *part);
    }

private:
    void Length(size_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(value >> shift);
    }
    void Number64(uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(value >> shift);
    }
};

class Reader {
public:
    explicit Reader(Frame& frame) : frame_(frame), rest_(frame.header) {}

    void Text(std::string& value) {
        std::string_view text;
        if (Is(kText) && Sized(text)) value.assign(text);
    }
    template <typename Number>
    void Whole(Number& value) {
        uint64_t raw = 0;
        if (!Is(kWhole) || !Take(8, raw)) return;
        // A number that does not fit its field is a broken peer, never cut.
        if constexpr (std::is_signed_v<Number>) {
            const auto signedRaw = static_cast<int64_t>(raw);
            if (signedRaw < std::numeric_limits<Number>::min() ||
                signedRaw > std::numeric_limits<Number>::max()) {
                ok = false;
                return;
            }
            value = static_cast<Number>(signedRaw);
        } else {
            if (raw > std::numeric_limits<Number>::max()) {
                ok = false;
                return;
            }
            value = static_cast<Number>(raw);
        }
    }
    void Flag(bool& value) {
        uint64_t raw = 0;
        if (!Is(kFlag) || !Take(1, raw)) return;
        if (raw > 1) ok = false;
        value = raw == 1;
    }
    void TextList(std::vector<std::string>& values) {
        uint64_t count = 0;
        if (!Is(kList) || !Take(4, count)) return;
        // Each item is at least its kind and length: a count past what the
        // header can hold stops at its end.
        for (uint64_t i = 0; i < count && ok; ++i) {
            std::string value;
            Text(value);
            if (ok) values.push_back(std::move(value));
        }
    }
    void Object(Json::Value& value) {
        std::string_view text;
        if (!Is(kObject) || !Sized(text)) return;
        std::string ignored;
        if (!ParseJson(text, value, ignored) || !value.isObject()) ok = false;
    }
    void Status(JobStatus& value) {
        uint64_t raw = 0;
        if (!Is(kStatus) || !Take(1, raw)) return;
        if (raw > kLastStatus) ok = false;
        value = static_cast<JobStatus>(raw);
    }
    // The receiver takes the tail over, and wipes it once used.
    void Tail(std::string& value) { value = std::move(frame_.tail); }
    void Pass(UniqueFd& value) {
        value = std::move(frame_.fd);
        if (!value.valid()) ok = false;
    }
    template <typename Part, typename Describe>
    void Optional(std::optional<Part>& part, Describe describe) {
        uint64_t present = 0;
        if (!Is(kPart) || !Take(1, present)) return;
        if (present > 1) ok = false;
        if (ok && present == 1) describe(*this, part.emplace());
    }

    // Whether the header held the message and nothing more.
    bool Complete() const { return ok && rest_.empty(); }

    bool ok = true;

private:
    bool Is(Kind kind) {
        uint64_t raw = 0;
        if (!Take(1, raw)) return false;
        if (raw != static_cast<unsigned char>(kind)) ok = false;
        return ok;
    }
    // The next `bytes` bytes as a number in network order.
    bool Take(size_t bytes, uint64_t& value) {
        if (!ok || rest_.size() < bytes) {
            ok = false;
            return false;
        }
        value = 0;
        for (size_t i = 0; i < bytes; ++i)
            value = (value << 8) | static_cast<unsigned char>(rest_[i]);
        rest_.remove_prefix(bytes);
        return true;
    }
    // A length, then that many bytes.
    bool Sized(std::string_view& bytes) {
        uint64_t length = 0;
        if (!Take(4, length)) return false;
        if (rest_.size() < length) {
            ok = false;
            return false;
        }
        bytes = rest_.substr(0, length);
        rest_.remove_prefix(length);
        return true;
    }

    Frame& frame_;
    std::string_view rest_;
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
        io.Text(m.host);
        io.Whole(m.port);
        io.Text(m.user);
        io.Whole(m.threads);
        io.Whole(m.maxConnections);
        io.Whole(m.keepAliveSeconds);
        io.Whole(m.queueLimit);
        io.Whole(m.jobTimeoutSeconds);
        io.Text(m.webDir);
        io.Text(m.tlsCertificate);
        io.TextList(m.trustedProxies);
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
        io.Whole(m.port);
    }
};

template <>
struct Wire<Login> {
    static constexpr MessageType kType = MessageType::Login;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole(m.id);
        io.Text(m.user);
        io.Text(m.client);
        io.Text(m.knownBrowser);
        io.Tail(m.password);
    }
};

template <>
struct Wire<LoginReply> {
    static constexpr MessageType kType = MessageType::LoginReply;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole(m.id);
        io.Whole(m.status);
        io.Whole(m.code);
        io.Text(m.knownBrowser);
        io.Tail(m.session);
    }
};

template <>
struct Wire<Logout> {
    static constexpr MessageType kType = MessageType::Logout;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole(m.id);
        io.Tail(m.session);
    }
};

template <>
struct Wire<LogoutReply> {
    static constexpr MessageType kType = MessageType::LogoutReply;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole(m.id);
        io.Text(m.user);
    }
};

template <>
struct Wire<AddWorker> {
    static constexpr MessageType kType = MessageType::AddWorker;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole(m.slot);
        io.Pass(m.channel);
    }
};

template <>
struct Wire<RetireWorker> {
    static constexpr MessageType kType = MessageType::RetireWorker;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole(m.slot);
    }
};

template <>
struct Wire<Overdue> {
    static constexpr MessageType kType = MessageType::Overdue;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole(m.slot);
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
        io.Whole(m.slot);
        io.Text(m.config);
        // The key is a secret: it travels as the tail.
        io.Tail(m.key);
        io.Pass(m.store);
    }
};

template <>
struct Wire<Job> {
    static constexpr MessageType kType = MessageType::Job;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole(m.id);
        io.Text(m.client);
        io.Text(m.api);
        io.Whole(m.version);
        io.Text(m.method);
        io.Object(m.params);
        io.Flag(m.viaGet);
        io.Flag(m.metrics);
        io.Tail(m.session);
    }
};

template <>
struct Wire<Answer> {
    static constexpr MessageType kType = MessageType::Answer;
    template <typename Io, typename M>
    static void Fields(Io& io, M& m) {
        io.Whole(m.id);
        io.Status(m.status);
        io.Text(m.user);
        io.Whole(m.code);
        io.Whole(m.httpStatus);
        io.Text(m.detail);
        io.Flag(m.restored);
        io.Flag(m.last);
        io.Optional(m.file, [](auto& part, auto& file) {
            part.Flag(file.streamed);
            part.Whole(file.length);
            part.Text(file.type);
            part.Text(file.name);
            part.Text(file.tag);
            part.Whole(file.modified);
            part.Flag(file.inlineShown);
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
        io.Whole(m.id);
        io.Flag(m.restored);
        io.Flag(m.last);
        io.Flag(m.whole);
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
    channel.Queue(static_cast<uint8_t>(Wire<std::remove_const_t<Message>>::kType),
                  std::move(writer.header), std::move(writer.tail), std::move(writer.fd));
}

template <typename Message>
bool Read(Frame& frame, Message& m) {
    if (frame.type != static_cast<uint8_t>(Wire<Message>::kType)) return false;
    Reader reader(frame);
    Wire<Message>::Fields(reader, m);
    return reader.Complete();
}

}  // namespace

std::string FrontSetupFields(const FrontSetup& message) { return Written(message).header; }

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
