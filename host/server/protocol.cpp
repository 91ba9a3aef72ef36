#include "server/protocol.h"

#include <iterator>
#include <utility>

#include "common/wipe.h"

namespace orva {

namespace {

struct Permit {
    Peer from;
    Peer to;
    MessageType type;
};

constexpr Permit kPermits[] = {
    {Peer::Master, Peer::Front, MessageType::FrontSetup},
    {Peer::Master, Peer::Front, MessageType::TlsUpdate},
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

// Reads the members of a header, each of the type it must have; `ok` ends
// false when one is missing or of another type.
class Fields {
public:
    // Anything but an object (a peer's broken nesting) has no fields.
    explicit Fields(const Json::Value& header)
        : header_(header.isObject() ? header : Empty()), ok(header.isObject()) {}

    Fields& Text(const char* key, std::string& value) {
        const Json::Value& field = header_[key];
        if (field.isString()) {
            value = field.asString();
        } else {
            ok = false;
        }
        return *this;
    }
    template <typename Number>
    Fields& Whole(const char* key, Number& value) {
        const Json::Value& field = header_[key];
        if (field.isIntegral() && !field.isBool()) {
            value = static_cast<Number>(field.asLargestInt());
        } else {
            ok = false;
        }
        return *this;
    }
    Fields& Flag(const char* key, bool& value) {
        const Json::Value& field = header_[key];
        if (field.isBool()) {
            value = field.asBool();
        } else {
            ok = false;
        }
        return *this;
    }

private:
    static const Json::Value& Empty() {
        static const Json::Value empty(Json::objectValue);
        return empty;
    }
    const Json::Value& header_;

public:
    bool ok = true;
};

bool Is(const Frame& frame, MessageType type) { return frame.type == static_cast<uint8_t>(type); }

void Queue(Channel& channel, MessageType type, const Json::Value& header, std::string tail = {},
           UniqueFd pass = UniqueFd()) {
    channel.Queue(static_cast<uint8_t>(type), header, std::move(tail), std::move(pass));
}

Json::Value Id(uint64_t id) { return Json::Value(Json::UInt64(id)); }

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

constexpr const char* kStatusNames[] = {"served", "unknown_api", "unknown_version",
                                        "unknown_method", "no_session", "change_by_get"};

}  // namespace

bool Permitted(Peer from, Peer to, MessageType type) {
    for (const Permit& permit : kPermits) {
        if (permit.from == from && permit.to == to && permit.type == type) return true;
    }
    return false;
}

Json::Value FrontSetupFields(const FrontSetup& m) {
    Json::Value h(Json::objectValue);
    h["host"] = m.host;
    h["port"] = m.port;
    h["user"] = m.user;
    h["threads"] = m.threads;
    h["max_connections"] = m.maxConnections;
    h["keepalive_seconds"] = m.keepAliveSeconds;
    h["queue_limit"] = m.queueLimit;
    h["job_timeout_seconds"] = m.jobTimeoutSeconds;
    h["web_dir"] = m.webDir;
    h["tls_certificate"] = m.tlsCertificate;
    h["trusted_proxies"] = Json::Value(Json::arrayValue);
    for (const std::string& proxy : m.trustedProxies) h["trusted_proxies"].append(proxy);
    return h;
}

void Send(Channel& channel, const FrontSetup& m) {
    Queue(channel, MessageType::FrontSetup, FrontSetupFields(m), SecretString(m.tlsKey));
}

bool Decode(Frame& f, FrontSetup& m) {
    Fields fields(f.header);
    fields.Text("host", m.host)
        .Whole("port", m.port)
        .Text("user", m.user)
        .Whole("threads", m.threads)
        .Whole("max_connections", m.maxConnections)
        .Whole("keepalive_seconds", m.keepAliveSeconds)
        .Whole("queue_limit", m.queueLimit)
        .Whole("job_timeout_seconds", m.jobTimeoutSeconds)
        .Text("web_dir", m.webDir)
        .Text("tls_certificate", m.tlsCertificate);
    const Json::Value& proxies = f.header["trusted_proxies"];
    bool proxiesOk = proxies.isArray();
    for (const Json::Value& proxy : proxies) {
        if (!proxy.isString()) proxiesOk = false;
        if (proxy.isString()) m.trustedProxies.push_back(proxy.asString());
    }
    m.tlsKey = std::move(f.tail);
    return Is(f, MessageType::FrontSetup) && fields.ok && proxiesOk;
}

void Send(Channel& channel, const Ready& m) {
    Json::Value h(Json::objectValue);
    h["port"] = m.port;
    Queue(channel, MessageType::Ready, h);
}

bool Decode(Frame& f, Ready& m) {
    Fields fields(f.header);
    fields.Whole("port", m.port);
    return Is(f, MessageType::Ready) && fields.ok;
}

void Send(Channel& channel, const Login& m) {
    Json::Value h(Json::objectValue);
    h["id"] = Id(m.id);
    h["user"] = m.user;
    h["client"] = m.client;
    h["known_browser"] = m.knownBrowser;
    Queue(channel, MessageType::Login, h, SecretString(m.password));
}

bool Decode(Frame& f, Login& m) {
    Fields fields(f.header);
    fields.Whole("id", m.id).Text("user", m.user).Text("client", m.client).Text("known_browser",
                                                                               m.knownBrowser);
    m.password = std::move(f.tail);
    return Is(f, MessageType::Login) && fields.ok;
}

void Send(Channel& channel, const LoginReply& m) {
    Json::Value h(Json::objectValue);
    h["id"] = Id(m.id);
    h["status"] = m.status;
    h["code"] = m.code;
    h["known_browser"] = m.knownBrowser;
    Queue(channel, MessageType::LoginReply, h, SecretString(m.session));
}

bool Decode(Frame& f, LoginReply& m) {
    Fields fields(f.header);
    fields.Whole("id", m.id).Whole("status", m.status).Whole("code", m.code).Text("known_browser",
                                                                                  m.knownBrowser);
    m.session = std::move(f.tail);
    return Is(f, MessageType::LoginReply) && fields.ok;
}

void Send(Channel& channel, const Logout& m) {
    Json::Value h(Json::objectValue);
    h["id"] = Id(m.id);
    Queue(channel, MessageType::Logout, h, SecretString(m.session));
}

bool Decode(Frame& f, Logout& m) {
    Fields fields(f.header);
    fields.Whole("id", m.id);
    m.session = std::move(f.tail);
    return Is(f, MessageType::Logout) && fields.ok;
}

void Send(Channel& channel, const LogoutReply& m) {
    Json::Value h(Json::objectValue);
    h["id"] = Id(m.id);
    h["user"] = m.user;
    Queue(channel, MessageType::LogoutReply, h);
}

bool Decode(Frame& f, LogoutReply& m) {
    Fields fields(f.header);
    fields.Whole("id", m.id).Text("user", m.user);
    return Is(f, MessageType::LogoutReply) && fields.ok;
}

void Send(Channel& channel, AddWorker m) {
    Json::Value h(Json::objectValue);
    h["slot"] = m.slot;
    Queue(channel, MessageType::AddWorker, h, {}, std::move(m.channel));
}

bool Decode(Frame& f, AddWorker& m) {
    Fields fields(f.header);
    fields.Whole("slot", m.slot);
    m.channel = std::move(f.fd);
    return Is(f, MessageType::AddWorker) && fields.ok && m.channel.valid();
}

void Send(Channel& channel, const RetireWorker& m) {
    Json::Value h(Json::objectValue);
    h["slot"] = m.slot;
    Queue(channel, MessageType::RetireWorker, h);
}

bool Decode(Frame& f, RetireWorker& m) {
    Fields fields(f.header);
    fields.Whole("slot", m.slot);
    return Is(f, MessageType::RetireWorker) && fields.ok;
}

void Send(Channel& channel, const Overdue& m) {
    Json::Value h(Json::objectValue);
    h["slot"] = m.slot;
    Queue(channel, MessageType::Overdue, h);
}

bool Decode(Frame& f, Overdue& m) {
    Fields fields(f.header);
    fields.Whole("slot", m.slot);
    return Is(f, MessageType::Overdue) && fields.ok;
}

void Send(Channel& channel, const Stop&) {
    Queue(channel, MessageType::Stop, Json::Value(Json::objectValue));
}

bool Decode(Frame& f, Stop&) { return Is(f, MessageType::Stop); }

void Send(Channel& channel, WorkerSetup m) {
    Json::Value h(Json::objectValue);
    h["slot"] = m.slot;
    h["config"] = m.config;
    // The key is raw bytes; it travels as the tail, not as JSON text.
    Queue(channel, MessageType::WorkerSetup, h, std::move(m.key), std::move(m.store));
}

bool Decode(Frame& f, WorkerSetup& m) {
    Fields fields(f.header);
    fields.Whole("slot", m.slot).Text("config", m.config);
    m.key = std::move(f.tail);
    m.store = std::move(f.fd);
    return Is(f, MessageType::WorkerSetup) && fields.ok && m.store.valid();
}

void Send(Channel& channel, const Job& m) {
    Json::Value h(Json::objectValue);
    h["id"] = Id(m.id);
    h["client"] = m.client;
    h["api"] = m.api;
    h["version"] = m.version;
    h["method"] = m.method;
    h["params"] = m.params;
    h["via_get"] = m.viaGet;
    Queue(channel, MessageType::Job, h, SecretString(m.session));
}

bool Decode(Frame& f, Job& m) {
    Fields fields(f.header);
    m.session = std::move(f.tail);
    fields.Whole("id", m.id)
        .Text("client", m.client)
        .Text("api", m.api)
        .Whole("version", m.version)
        .Text("method", m.method)
        .Flag("via_get", m.viaGet);
    m.params = f.header["params"];
    return Is(f, MessageType::Job) && fields.ok && m.params.isObject();
}

void Send(Channel& channel, Answer m) {
    Json::Value h(Json::objectValue);
    h["id"] = Id(m.id);
    h["status"] = kStatusNames[static_cast<int>(m.status)];
    h["user"] = m.user;
    h["code"] = m.code;
    h["http_status"] = m.httpStatus;
    h["detail"] = m.detail;
    h["restored"] = m.restored;
    h["last"] = m.last;
    UniqueFd fd;
    if (m.file) {
        Json::Value& file = h["file"];
        file["streamed"] = m.file->streamed;
        file["length"] = Json::UInt64(m.file->length);
        file["type"] = m.file->type;
        // Bytes as stored; the header is JSON text, so hex.
        file["name"] = HexText(m.file->name);
        file["tag"] = m.file->tag;
        file["modified"] = Json::Int64(m.file->modified);
        file["inline"] = m.file->inlineShown;
        fd = std::move(m.file->fd);
    }
    Queue(channel, MessageType::Answer, h, std::move(m.body), std::move(fd));
}

bool Decode(Frame& f, Answer& m) {
    Fields fields(f.header);
    std::string status;
    fields.Whole("id", m.id)
        .Text("status", status)
        .Text("user", m.user)
        .Whole("code", m.code)
        .Whole("http_status", m.httpStatus)
        .Text("detail", m.detail)
        .Flag("restored", m.restored)
        .Flag("last", m.last);
    bool known = false;
    for (size_t i = 0; i < std::size(kStatusNames); ++i) {
        if (status == kStatusNames[i]) {
            m.status = static_cast<JobStatus>(i);
            known = true;
        }
    }
    m.body = std::move(f.tail);
    bool fileOk = true;
    if (f.header.isMember("file")) {
        AnswerFile& file = m.file.emplace();
        Fields described(f.header["file"]);
        std::string name;
        int64_t modified = 0;
        described.Flag("streamed", file.streamed)
            .Whole("length", file.length)
            .Text("type", file.type)
            .Text("name", name)
            .Text("tag", file.tag)
            .Whole("modified", modified)
            .Flag("inline", file.inlineShown);
        file.modified = modified;
        file.fd = std::move(f.fd);
        fileOk = described.ok && FromHex(name, file.name) && file.fd.valid();
    }
    return Is(f, MessageType::Answer) && fields.ok && known && fileOk;
}

void Send(Channel& channel, const StreamEnd& m) {
    Json::Value h(Json::objectValue);
    h["id"] = Id(m.id);
    h["restored"] = m.restored;
    h["last"] = m.last;
    h["whole"] = m.whole;
    Queue(channel, MessageType::StreamEnd, h);
}

bool Decode(Frame& f, StreamEnd& m) {
    Fields fields(f.header);
    fields.Whole("id", m.id).Flag("restored", m.restored).Flag("last", m.last).Flag("whole", m.whole);
    return Is(f, MessageType::StreamEnd) && fields.ok;
}

void Send(Channel& channel, const TlsUpdate& m) {
    Json::Value h(Json::objectValue);
    h["certificate"] = m.certificate;
    Queue(channel, MessageType::TlsUpdate, h, SecretString(m.key));
}

bool Decode(Frame& f, TlsUpdate& m) {
    Fields fields(f.header);
    fields.Text("certificate", m.certificate);
    m.key = std::move(f.tail);
    return Is(f, MessageType::TlsUpdate) && fields.ok && !m.certificate.empty() && !m.key.empty();
}

}  // namespace orva
