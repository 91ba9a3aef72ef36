// The front's bounds over loopback, byte for byte: the size of a request's
// line, header lines, head and body; keep-alive's hundred requests and its
// idle time; the time a new connection has for its first request; many idle
// and slow connections beside a normal client; max_connections; and the
// front's memory with thousands of connections open. The fixture's client
// writes only well-formed requests, so these tests talk through plain
// sockets of their own.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_fixture.h"
#include "server/refusals.h"

namespace orva::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The front's bounds as docs/http.md states them.
constexpr size_t kMaxLine = 8 * 1024;
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 64 * 1024;
constexpr int kRequestSeconds = 10;
constexpr int kKeepAliveRequests = 100;

// How long a test waits for what must come; bounds for a loaded machine
// and the sanitizer build, not expectations.
constexpr double kAnswerSeconds = 10;
constexpr double kCloseSeconds = 5;

constexpr char kWhoamiTarget[] = "/api?api=Test.Whoami&version=1&method=whoami";

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

double SecondsLeft(Clock::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

Clock::time_point After(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct RawAnswer {
    bool answered = false;  // false: no whole HTTP answer (`error` says why)
    std::string error;
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    Json::Value json;  // null when the body is not JSON

    std::string Header(const std::string& lowerName) const {
        const auto found = headers.find(lowerName);
        return found == headers.end() ? "" : found->second;
    }
};

std::string Describe(const RawAnswer& answer) {
    if (!answer.answered) return "no answer: " + answer.error;
    return std::to_string(answer.status) + " " + answer.body.substr(0, 300);
}

// One TCP connection to 127.0.0.1:port that sends exactly the bytes it is
// given and reads answers with bounded waits; closed at the end of its scope.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            error_ = std::string("socket: ") + std::strerror(errno);
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Non-blocking, so that a full listen backlog costs a bounded wait.
        const int flags = fcntl(fd_, F_GETFL);
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        int failed = 0;
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            failed = errno;
            pollfd ready = {fd_, POLLOUT, 0};
            socklen_t size = sizeof failed;
            if (failed == EINPROGRESS) {
                failed = poll(&ready, 1, static_cast<int>(kAnswerSeconds * 1000)) == 1
                             ? (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failed, &size), failed)
                             : ETIMEDOUT;
            }
        }
        fcntl(fd_, F_SETFL, flags);
        if (failed != 0) {
            error_ = std::string("connect: ") + std::strerror(failed);
            close(fd_);
            fd_ = -1;
            return;
        }
        // A line sent alone leaves alone, so that the front reads it alone.
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~RawConnection() {
        if (fd_ >= 0) close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

    // False once the peer takes no more: a server that refused a request
    // may close before the client is done sending it.
    bool Send(const std::string& bytes) {
        size_t sent = 0;
        const auto deadline = After(kAnswerSeconds);
        while (sent < bytes.size()) {
            const ssize_t wrote =
                send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (wrote > 0) {
                sent += static_cast<size_t>(wrote);
                continue;
            }
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd ready = {fd_, POLLOUT, 0};
                if (poll(&ready, 1, MillisecondsLeft(deadline)) > 0) continue;
            }
            return false;
        }
        return true;
    }

    // One whole answer (the front always sends Content-Length).
    RawAnswer ReadAnswer(double seconds = kAnswerSeconds) {
        RawAnswer answer;
        const auto deadline = After(seconds);
        size_t headEnd;
        while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill(deadline, answer.error)) return answer;
        }
        std::istringstream head(pending_.substr(0, headEnd));
        std::string line;
        std::getline(head, line);
        if (line.compare(0, 9, "HTTP/1.1 ") != 0 || line.size() < 12) {
            answer.error = "not an HTTP/1.1 status line: " + line;
            return answer;
        }
        answer.status = std::atoi(line.c_str() + 9);
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const size_t value = line.find_first_not_of(' ', colon + 1);
            answer.headers.emplace(Lower(line.substr(0, colon)),
                                   value == std::string::npos ? "" : line.substr(value));
        }
        const auto length = answer.headers.find("content-length");
        if (length == answer.headers.end()) {
            answer.error = "no Content-Length";
            return answer;
        }
        const size_t size = std::strtoul(length->second.c_str(), nullptr, 10);
        while (pending_.size() < headEnd + 4 + size) {
            if (!Fill(deadline, answer.error)) return answer;
        }
        answer.body = pending_.substr(headEnd + 4, size);
        pending_.erase(0, headEnd + 4 + size);
        answer.json = ParseJson(answer.body, false);
        answer.answered = true;
        return answer;
    }

    // Whether the server ends the connection within `seconds`. A reset
    // counts: a server that closes with some of a refused request unread
    // makes its kernel reset the connection.
    bool ClosedWithin(double seconds) {
        const auto deadline = After(seconds);
        std::string error;
        while (Fill(deadline, error)) pending_.clear();
        return closed_;
    }

    // Open, as far as the client can tell without waiting.
    bool OpenNow() {
        pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, 0) == 0) return true;
        char byte;
        const ssize_t got = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

private:
    // Reads what there is, waiting until `deadline`; false on end of
    // stream, a reset or the deadline.
    bool Fill(Clock::time_point deadline, std::string& error) {
        for (;;) {
            pollfd ready = {fd_, POLLIN, 0};
            const int polled = poll(&ready, 1, MillisecondsLeft(deadline));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) {
                error = "nothing within the time allowed";
                return false;
            }
            char buffer[65536];
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0) {
                pending_.append(buffer, static_cast<size_t>(got));
                return true;
            }
            if (got < 0 && errno == EINTR) continue;
            closed_ = got == 0 || errno == ECONNRESET;
            error = got == 0 ? "the server closed the connection"
                             : std::string("recv: ") + std::strerror(errno);
            return false;
        }
    }

    int fd_ = -1;
    std::string error_;
    std::string pending_;
    bool closed_ = false;
};

// Sets this process's soft limit on descriptors (only ever raising it,
// when `atLeast`), and puts it back at the end of its scope. A daemon
// started meanwhile keeps the limit it was started with.
class DescriptorLimit {
public:
    DescriptorLimit(rlim_t soft, bool atLeast) {
        ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        if (!ok_ || saved_.rlim_cur == soft || (atLeast && saved_.rlim_cur > soft)) return;
        rlimit changed = saved_;
        changed.rlim_cur = soft;
        if (changed.rlim_max < soft) changed.rlim_max = soft;
        ok_ = setrlimit(RLIMIT_NOFILE, &changed) == 0;
        changed_ = ok_;
    }
    ~DescriptorLimit() {
        if (changed_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
    bool changed_ = false;
};

// The real uid on the "Uid:" line of /proc/PID/status; -1 when gone.
long RealUid(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 4, "Uid:") == 0) return std::stol(line.substr(4));
    }
    return -1;
}

// The front is the one process of the daemon that gave up root.
pid_t FrontPid(const Daemon& daemon) {
    for (const pid_t pid : Descendants(daemon.pid)) {
        const long uid = RealUid(pid);
        if (uid > 0) return pid;
    }
    return -1;
}

size_t OpenDescriptors(pid_t pid) {
    size_t count = 0;
    if (DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
        closedir(fds);
    }
    return count;
}

// Polls every connection until the server has closed each or `deadline`
// passes; how many it closed.
size_t AwaitClosed(std::vector<std::unique_ptr<RawConnection>>& connections,
                   Clock::time_point deadline) {
    std::vector<bool> closed(connections.size(), false);
    size_t count = 0;
    while (count < connections.size() && Clock::now() < deadline) {
        for (size_t i = 0; i < connections.size(); ++i) {
            if (!closed[i] && !connections[i]->OpenNow()) {
                closed[i] = true;
                ++count;
            }
        }
        if (count < connections.size()) std::this_thread::sleep_for(milliseconds(100));
    }
    return count;
}

std::string CookieLine(const std::string& session) {
    return std::string("Cookie: ") + kSessionCookie + "=" + session;
}

// `prefix` followed by 'a's up to `size` bytes.
std::string Padded(const std::string& prefix, size_t size) {
    return prefix + std::string(size > prefix.size() ? size - prefix.size() : 0, 'a');
}

// A header line of exactly `size` bytes ("Name: aaa...", without its CRLF).
std::string PadLine(int n, size_t size) {
    return Padded("X-Pad-" + std::to_string(n) + ": ", size);
}

// A GET of Test.Whoami whose request line, without its CRLF, is `size`
// bytes long; the padding is one more string parameter, which whoami takes
// and ignores.
std::string WhoamiLine(size_t size) {
    const std::string version = " HTTP/1.1";
    return Padded(std::string("GET ") + kWhoamiTarget + "&pad=", size - version.size()) + version;
}

std::string Head(const std::vector<std::string>& lines) {
    std::string head;
    for (const std::string& line : lines) head += line + "\r\n";
    return head + "\r\n";
}

// A Test.Whoami GET whose head holds `total` bytes, in lines of at most
// `longest` bytes: counting every CRLF and the empty line's when
// `withCrlf`, none of them otherwise (so that the bound is past or within
// however the CRLFs are counted).
std::string WhoamiHead(const std::string& session, size_t total, bool withCrlf, size_t longest) {
    std::vector<std::string> lines = {WhoamiLine(80), "Host: 127.0.0.1", CookieLine(session)};
    const size_t crlf = withCrlf ? 2 : 0;
    size_t size = withCrlf ? 2 : 0;
    for (const std::string& line : lines) size += line.size() + crlf;
    for (int n = 1; size < total; ++n) {
        size_t take = std::min(longest, total - size - crlf);
        // Room for one more line of at least a name, should this not be the last.
        const size_t rest = total - size - crlf - take;
        if (rest > 0 && rest < 64 + crlf) take -= 64 + crlf;
        lines.push_back(PadLine(n, take));
        size += take + crlf;
    }
    return Head(lines);
}

// The bytes of a head's lines, without their CRLFs.
size_t LineBytes(const std::string& head) {
    size_t crlfs = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        ++crlfs;
    }
    return head.size() - 2 * crlfs;
}

std::string WhoamiBody(size_t size) {
    const std::string end = "\"}}";
    return Padded(
               "{\"api\":\"Test.Whoami\",\"version\":1,\"method\":\"whoami\",\"params\":{\"pad\":"
               "\"",
               size - end.size()) +
           end;
}

std::string PostHead(const std::string& session, const std::string& framing) {
    return Head({"POST /api HTTP/1.1", "Host: 127.0.0.1", CookieLine(session),
                 "Content-Type: application/json", framing});
}

std::string PostWhoami(const std::string& session, size_t size) {
    return PostHead(session, "Content-Length: " + std::to_string(size)) + WhoamiBody(size);
}

std::string ChunkedWhoami(const std::string& session, size_t size) {
    const std::string body = WhoamiBody(size);
    std::string request = PostHead(session, "Transfer-Encoding: chunked");
    constexpr size_t kChunk = 16 * 1024;
    for (size_t at = 0; at < body.size(); at += kChunk) {
        const std::string chunk = body.substr(at, kChunk);
        std::ostringstream length;
        length << std::hex << chunk.size();
        request += length.str() + "\r\n" + chunk + "\r\n";
    }
    return request + "0\r\n\r\n";
}

// Sends `request` in pieces a moment apart, each ending `past` bytes after
// a CRLF, so that the front reads each piece on its own; stops once the
// server takes no more.
void SendInPieces(RawConnection& connection, const std::string& request, size_t past) {
    for (size_t at = 0; at < request.size();) {
        const size_t crlf = request.find("\r\n", at);
        const size_t end =
            crlf == std::string::npos ? request.size() : std::min(request.size(), crlf + 2 + past);
        if (!connection.Send(request.substr(at, end - at))) return;
        at = end;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

class FrontLimitsTest : public DaemonTest {
protected:
    // Logs alice in on a connection of its own; her session id.
    std::string LogIn(const Daemon& daemon) {
        HttpClient client(daemon.port);
        HttpReply reply;
        const std::string session = client.Login(Alice(), &reply);
        if (!session.empty()) RememberSecret(session);
        EXPECT_FALSE(session.empty()) << reply.status << " " << reply.body << reply.error;
        return session;
    }
};

void ExpectServedAsAlice(const RawAnswer& answer) {
    EXPECT_EQ(answer.status, 200) << Describe(answer);
    EXPECT_EQ(answer.json["code"], 0) << Describe(answer);
    EXPECT_EQ(answer.json["data"]["user"], "alice") << Describe(answer);
}

TEST_F(FrontLimitsTest, EachBoundIsRefusedAsDocumentedAndWhatFitsIsServed) {
    Daemon* daemon = StartDaemon(Json::Value(Json::objectValue));
    ASSERT_NE(daemon, nullptr);
    const std::string session = LogIn(*daemon);
    ASSERT_FALSE(session.empty());

    const auto get = [&session](const std::string& line,
                                const std::vector<std::string>& extra = {}) {
        std::vector<std::string> lines = {line, "Host: 127.0.0.1", CookieLine(session)};
        lines.insert(lines.end(), extra.begin(), extra.end());
        return Head(lines);
    };
    const Refusal* const kServed = nullptr;
    struct Case {
        std::string what;
        std::string request;
        const Refusal* refusal;  // kServed: answered by whoami
        // Sent in pieces a moment apart, each ending this many bytes past
        // a line's CRLF; -1: all at once.
        int piecesPast = -1;
    };
    // Each bound from both sides: what is past it however the CRLFs are
    // counted, and what is within it even when they are.
    const Case cases[] = {
        {"a request line of 8190 bytes", get(WhoamiLine(kMaxLine - 2)), kServed},
        {"a request line of 8193 bytes", get(WhoamiLine(kMaxLine + 1)), &kTooLarge},
        {"a target of 8193 bytes",
         get("GET " + Padded(kWhoamiTarget + std::string("&pad="), kMaxLine + 1) + " HTTP/1.1"),
         &kTooLarge},
        {"a header line of 8190 bytes", get(WhoamiLine(80), {PadLine(1, kMaxLine - 2)}), kServed},
        {"a header line of 8193 bytes", get(WhoamiLine(80), {PadLine(1, kMaxLine + 1)}),
         &kMalformedRequest},
        {"a head of 16384 bytes with its CRLFs", WhoamiHead(session, kMaxHead, true, 7000),
         kServed},
        {"a head of 16385 bytes without its CRLFs, in lines of 7000 bytes at most",
         WhoamiHead(session, kMaxHead + 1, false, 7000), &kMalformedRequest},
        {"a head of 16385 bytes without its CRLFs, in lines of 500 bytes at most",
         WhoamiHead(session, kMaxHead + 1, false, 500), &kMalformedRequest},
        {"a head of 64 KiB in lines of 4000 bytes, one line at a time",
         WhoamiHead(session, 4 * kMaxHead, false, 4000), &kMalformedRequest, 0},
        {"a body of 65536 bytes", PostWhoami(session, kMaxBody), kServed},
        {"a body of 65537 bytes", PostWhoami(session, kMaxBody + 1), &kTooLarge},
        {"a chunked body of 65536 bytes", ChunkedWhoami(session, kMaxBody), kServed},
        {"a chunked body of 65537 bytes", ChunkedWhoami(session, kMaxBody + 1), &kTooLarge},
        {"a TLS client hello",
         std::string("\x16\x03\x01\x00\xc4\x01\x00\x00\xc0\x03\x03", 11) + std::string(32, 'r'),
         &kMalformedRequest},
        {"a line that is not a request line", "hello, front\r\n\r\n", &kMalformedRequest},
    };
    // The requests are the sizes they are said to be.
    ASSERT_EQ(WhoamiLine(kMaxLine + 1).size(), kMaxLine + 1);
    ASSERT_EQ(PadLine(1, kMaxLine + 1).size(), kMaxLine + 1);
    ASSERT_EQ(WhoamiHead(session, kMaxHead, true, 7000).size(), kMaxHead);
    ASSERT_EQ(LineBytes(WhoamiHead(session, kMaxHead + 1, false, 500)), kMaxHead + 1);
    ASSERT_EQ(WhoamiBody(kMaxBody + 1).size(), kMaxBody + 1);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(daemon->port);
        ASSERT_TRUE(connection.ok()) << connection.error();
        if (c.piecesPast >= 0) {
            SendInPieces(connection, c.request, static_cast<size_t>(c.piecesPast));
        } else {
            // All of it, even when the server answers before the end.
            connection.Send(c.request);
        }
        const RawAnswer answer = connection.ReadAnswer();
        if (c.refusal == kServed) {
            ExpectServedAsAlice(answer);
            continue;
        }
        // A request served where it should be refused leaves its connection
        // open: no wait for it to close.
        EXPECT_EQ(answer.status, c.refusal->httpStatus) << Describe(answer);
        if (answer.status != c.refusal->httpStatus) continue;
        EXPECT_EQ(answer.json["code"], c.refusal->code) << Describe(answer);
        EXPECT_EQ(answer.json["data"]["message"], std::string(c.refusal->message))
            << Describe(answer);
        if (c.refusal == &kMalformedRequest) {
            EXPECT_TRUE(answer.json["data"]["reason"].isString()) << Describe(answer);
        }
        EXPECT_EQ(Lower(answer.Header("connection")), "close") << Describe(answer);
        EXPECT_TRUE(connection.ClosedWithin(kCloseSeconds))
            << "the connection was left open after the refusal";
    }
}

// A head sent a whole line and the first byte of the next at a time, so
// that the parser may take in each line as it comes, and never ended: the
// front must refuse it once it is past its bound rather than hold all of it
// and wait for its end (a client may go on for the whole request time,
// megabytes a connection).
//
// Fails with the front as it stands: Beast's header_limit, which
// Connection::ReadRequest sets to 16 KiB, bounds only what of the head its
// parser has not yet taken in, and a line is taken in as soon as the
// byte after its CRLF is there. Such a head is bounded only by what
// Connection::Handle counts once the whole head has come, so this one is
// never answered: the front closes it silently at the request time, having
// held every byte sent. Four hundred such connections took the front from
// 7 MB to 50 MB in 9 s.
TEST_F(FrontLimitsTest, HeadGoingOnPastItsBoundIsRefusedBeforeItEnds) {
    Daemon* daemon = StartDaemon(Json::Value(Json::objectValue));
    ASSERT_NE(daemon, nullptr);
    const std::string session = LogIn(*daemon);
    ASSERT_FALSE(session.empty());
    RawConnection connection(daemon->port);
    ASSERT_TRUE(connection.ok()) << connection.error();
    // Short lines, so that each piece fits in one read however small the
    // front's reads are.
    const std::string head = WhoamiHead(session, 3 * kMaxHead, false, 300);
    SendInPieces(connection, head.substr(0, head.size() - 2), 1);
    const RawAnswer answer = connection.ReadAnswer();
    EXPECT_EQ(answer.status, kMalformedRequest.httpStatus) << Describe(answer);
    EXPECT_EQ(answer.json["code"], kMalformedRequest.code) << Describe(answer);
    EXPECT_TRUE(connection.ClosedWithin(kCloseSeconds));
}

// Requests of each kind the front serves, in turn, on one connection:
// the page (the front's own), and whoami as a form and as a JSON body (a
// worker's).
// What could frame a request two ways, so that a proxy in front and the
// front would read different requests (the second one smuggled), is
// refused with 400 and the connection closed: nothing after it is read.
TEST_F(FrontLimitsTest, AmbiguousFramingIsRefusedAndNothingAfterItIsRead) {
    Daemon* daemon = StartDaemon(Json::Value(Json::objectValue));
    ASSERT_NE(daemon, nullptr);
    const std::string head = "POST /api/logout HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\n";
    const std::string smuggled = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;
    };
    const Case cases[] = {
        {"a length and chunked",
         head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"two different lengths",
         head + "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}" + smuggled},
        {"a length with more than digits", head + "Content-Length: 2xyz\r\n\r\n{}" + smuggled},
        {"a length with a sign", head + "Content-Length: +2\r\n\r\n{}" + smuggled},
        {"a coding besides chunked",
         head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(daemon->port);
        ASSERT_TRUE(connection.ok()) << connection.error();
        connection.Send(c.request);
        const RawAnswer answer = connection.ReadAnswer();
        EXPECT_EQ(answer.status, kMalformedRequest.httpStatus) << answer.body;
        EXPECT_TRUE(connection.ClosedWithin(kCloseSeconds)) << "a second answer may follow";
    }
}

TEST_F(FrontLimitsTest, KeptAliveConnectionServesAHundredRequestsThenCloses) {
    Daemon* daemon = StartDaemon(Json::Value(Json::objectValue));
    ASSERT_NE(daemon, nullptr);
    const std::string session = LogIn(*daemon);
    ASSERT_FALSE(session.empty());
    const std::string requests[] = {
        Head({"GET / HTTP/1.1", "Host: 127.0.0.1"}),
        Head({std::string("GET ") + kWhoamiTarget + " HTTP/1.1", "Host: 127.0.0.1",
              CookieLine(session)}),
        PostWhoami(session, 100),
    };

    RawConnection connection(daemon->port);
    ASSERT_TRUE(connection.ok()) << connection.error();
    for (int i = 1; i <= kKeepAliveRequests; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const size_t kind = static_cast<size_t>(i) % std::size(requests);
        ASSERT_TRUE(connection.Send(requests[kind]));
        const RawAnswer answer = connection.ReadAnswer();
        ASSERT_TRUE(answer.answered) << Describe(answer);
        if (kind == 0) {
            EXPECT_EQ(answer.status, 200) << Describe(answer);
        } else {
            ExpectServedAsAlice(answer);
        }
        if (i < kKeepAliveRequests) {
            ASSERT_NE(Lower(answer.Header("connection")), "close") << Describe(answer);
            ASSERT_TRUE(connection.OpenNow());
        } else {
            EXPECT_EQ(Lower(answer.Header("connection")), "close") << Describe(answer);
            EXPECT_TRUE(connection.ClosedWithin(kCloseSeconds))
                << "the connection is still open after its hundredth answer";
        }
    }
}

// Two thousand connections that never send a byte and fifty that send a
// request a line a second hold neither a thread of the front nor much of
// its memory: a client beside them logs in and is answered as ever.
TEST_F(FrontLimitsTest, IdleAndSlowConnectionsStallNoOneAndKeepTheFrontSmall) {
    constexpr size_t kIdle = 2000;
    constexpr size_t kSlow = 50;
    constexpr size_t kFrontMemoryBound = 64 * 1024 * 1024;
    // Before the daemon starts, so that it may hold as many as this
    // process does.
    DescriptorLimit limit(kIdle + kSlow + 1024, true);
    ASSERT_TRUE(limit.ok());
    Daemon* daemon = StartDaemon(Json::Value(Json::objectValue));
    ASSERT_NE(daemon, nullptr);
    const pid_t front = FrontPid(*daemon);
    ASSERT_GT(front, 0);
    const size_t before = OpenDescriptors(front);

    const auto opened = Clock::now();
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (size_t i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawConnection>(daemon->port));
        ASSERT_TRUE(idle.back()->ok()) << "connection " << i << ": " << idle.back()->error();
    }
    // Connected is not yet accepted: the kernel's backlog holds them until
    // the front takes each.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(front) >= before + kIdle; }, 20))
        << "the front holds " << OpenDescriptors(front) - before << " of " << kIdle
        << " connections";
    size_t frontMemory = ResidentBytes(front);

    std::vector<std::unique_ptr<RawConnection>> slow;
    for (size_t i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<RawConnection>(daemon->port));
        ASSERT_TRUE(slow.back()->ok()) << slow.back()->error();
    }
    // Within the request time in all: five seconds from the first byte.
    const std::vector<std::string> lines = {"GET / HTTP/1.1\r\n", "Host: 127.0.0.1\r\n",
                                            "X-Slow-1: a\r\n",    "X-Slow-2: b\r\n",
                                            "X-Slow-3: c\r\n",    "\r\n"};
    std::atomic<size_t> linesSent{0};
    std::thread trickle([&] {
        for (const std::string& line : lines) {
            for (const auto& connection : slow) connection->Send(line);
            ++linesSent;
            if (linesSent < lines.size()) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return linesSent >= 2; }, 20));

    {
        HttpClient client(daemon->port, true);
        auto started = Clock::now();
        const std::string session = client.Login(Alice());
        if (!session.empty()) RememberSecret(session);
        EXPECT_FALSE(session.empty());
        EXPECT_LE(SecondsSince(started), kAnswerSeconds) << "the login";
        for (int i = 0; i < 3 && !session.empty(); ++i) {
            started = Clock::now();
            const HttpReply reply =
                client.Call(session, "Test.Whoami", 1, "whoami", Json::Value(Json::objectValue));
            EXPECT_LE(SecondsSince(started), kAnswerSeconds) << "call " << i;
            EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
            EXPECT_EQ(reply.json["data"]["user"], "alice") << reply.body;
        }
    }
    frontMemory = std::max(frontMemory, ResidentBytes(front));
    trickle.join();
    for (size_t i = 0; i < slow.size(); ++i) {
        const RawAnswer answer = slow[i]->ReadAnswer();
        EXPECT_EQ(answer.status, 200) << "slow client " << i << ": " << Describe(answer);
    }
    slow.clear();

    // The sanitizer's allocator holds freed memory back on purpose; there
    // the accesses are checked, and the plain build checks the memory.
    RecordProperty("front_resident_bytes", static_cast<int>(frontMemory));
    if (!kSanitizedAllocator) {
        EXPECT_LT(frontMemory, kFrontMemoryBound)
            << "the front holds " << frontMemory << " bytes with " << kIdle
            << " idle connections open";
    }

    // A connection that never sends a byte is closed after the request
    // time, each of them.
    const size_t closed = AwaitClosed(idle, opened + std::chrono::seconds(2 * kRequestSeconds));
    EXPECT_EQ(closed, kIdle) << "of the connections that never sent a byte, "
                             << SecondsSince(opened) << " s after they opened";
}

// A connection kept alive past keepalive_idle_seconds is closed; a new one
// that has not sent its first request yet has the request time for it.
TEST_F(FrontLimitsTest, IdleConnectionsAreClosedEachAfterItsOwnTime) {
    constexpr int kKeepAliveSeconds = 2;
    Json::Value settings;
    settings["keepalive_idle_seconds"] = kKeepAliveSeconds;
    Daemon* daemon = StartDaemon(settings);
    ASSERT_NE(daemon, nullptr);

    const auto opened = Clock::now();
    RawConnection silent(daemon->port);
    ASSERT_TRUE(silent.ok()) << silent.error();
    RawConnection kept(daemon->port);
    ASSERT_TRUE(kept.ok()) << kept.error();
    ASSERT_TRUE(kept.Send(Head({"GET / HTTP/1.1", "Host: 127.0.0.1"})));
    const RawAnswer answer = kept.ReadAnswer();
    ASSERT_EQ(answer.status, 200) << Describe(answer);
    ASSERT_NE(Lower(answer.Header("connection")), "close");

    // Well before the request time: it is the keep-alive limit that ends it.
    const double bound = kRequestSeconds - 2;
    EXPECT_TRUE(kept.ClosedWithin(bound))
        << "a connection idle " << bound << " s past its answer is still open with "
        << "keepalive_idle_seconds " << kKeepAliveSeconds;
    EXPECT_TRUE(silent.OpenNow()) << "a new connection was closed after " << SecondsSince(opened)
                                  << " s, before the request time it has for its first request";
    const double left = 2 * kRequestSeconds - SecondsSince(opened);
    EXPECT_TRUE(silent.ClosedWithin(left)) << "a connection that never sent a byte is open "
                                           << 2 * kRequestSeconds << " s after it opened";
}

TEST_F(FrontLimitsTest, ConnectionsPastMaxConnectionsAreAnsweredBusyAndClosed) {
    constexpr size_t kMax = 20;
    Json::Value settings;
    settings["max_connections"] = static_cast<Json::UInt>(kMax);
    Daemon* daemon = StartDaemon(settings);
    ASSERT_NE(daemon, nullptr);
    const pid_t front = FrontPid(*daemon);
    ASSERT_GT(front, 0);
    const size_t before = OpenDescriptors(front);

    std::vector<std::unique_ptr<RawConnection>> held;
    for (size_t i = 0; i < kMax; ++i) {
        held.push_back(std::make_unique<RawConnection>(daemon->port));
        ASSERT_TRUE(held.back()->ok()) << held.back()->error();
    }
    ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(front) >= before + kMax; }, 20))
        << "the front took " << OpenDescriptors(front) - before << " of " << kMax;

    const std::string page = Head({"GET / HTTP/1.1", "Host: 127.0.0.1"});
    for (const bool sends : {false, true}) {
        SCOPED_TRACE(sends ? "a client that sends its request at once" : "a silent client");
        RawConnection extra(daemon->port);
        ASSERT_TRUE(extra.ok()) << extra.error();
        if (sends) extra.Send(page);
        const RawAnswer answer = extra.ReadAnswer();
        EXPECT_EQ(answer.status, kBusy.httpStatus) << Describe(answer);
        EXPECT_EQ(answer.json, RefusalBody(kBusy.code, kBusy.message)) << Describe(answer);
        EXPECT_EQ(Lower(answer.Header("connection")), "close") << Describe(answer);
        EXPECT_EQ(answer.Header("content-type"), "application/json") << Describe(answer);
        // Every answer of the daemon's carries these.
        EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff") << Describe(answer);
        EXPECT_EQ(answer.Header("cache-control"), "no-store") << Describe(answer);
        EXPECT_TRUE(IsDateOfNow(answer.Header("date"))) << Describe(answer);
        EXPECT_TRUE(extra.ClosedWithin(kCloseSeconds));
    }
    // The held ones are still served.
    ASSERT_TRUE(held.front()->Send(page));
    EXPECT_EQ(held.front()->ReadAnswer().status, 200);

    // Five go; a new connection is served once the front has seen them go.
    held.resize(kMax - 5);
    RawAnswer answer;
    const bool served = WaitUntil(
        [&] {
            RawConnection next(daemon->port);
            answer = next.Send(page) ? next.ReadAnswer() : RawAnswer{};
            return answer.status == 200;
        },
        kAnswerSeconds);
    EXPECT_TRUE(served) << "no new connection was served after five closed: " << Describe(answer);
}

// Started as systemd starts a service, with a soft limit of 1024
// descriptors (well below max_connections' 10,000), the front still
// answers every client: it serves those it can hold, and any past what it
// can hold are told 503 (1916), not left unanswered.
//
// Fails with the front as it stands: nothing raises the front's soft limit
// towards max_connections, and Front::Accept ignores a failed accept and
// asks again at once. Once the front holds all the descriptors it may (983
// connections, with 1024), accept(2) fails with EMFILE over and over, the
// front spins at full CPU, and the clients past that wait unanswered in the
// listen backlog until some connection closes.
TEST_F(FrontLimitsTest, ClientsPastTheFrontsDescriptorLimitAreStillAnswered) {
    constexpr rlim_t kServiceLimit = 1024;
    constexpr size_t kClients = 1100;
    Daemon* daemon = nullptr;
    {
        DescriptorLimit low(kServiceLimit, false);
        ASSERT_TRUE(low.ok());
        daemon = StartDaemon(Json::Value(Json::objectValue));
    }
    ASSERT_NE(daemon, nullptr);
    DescriptorLimit enough(kClients + 1024, true);
    ASSERT_TRUE(enough.ok());

    // Each asks for the page and is then kept alive (for 60 s): those the
    // front holds do not go away while the others wait.
    const std::string page = Head({"GET / HTTP/1.1", "Host: 127.0.0.1"});
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawConnection>(daemon->port));
        ASSERT_TRUE(clients.back()->ok()) << "client " << i << ": " << clients.back()->error();
        ASSERT_TRUE(clients.back()->Send(page));
    }
    const auto deadline = After(kAnswerSeconds);
    size_t served = 0;
    size_t busy = 0;
    std::string unanswered;
    for (size_t i = 0; i < kClients; ++i) {
        const RawAnswer answer = clients[i]->ReadAnswer(SecondsLeft(deadline));
        if (answer.status == 200) {
            ++served;
        } else if (answer.status == kBusy.httpStatus && answer.json["code"] == kBusy.code) {
            ++busy;
        } else if (unanswered.empty()) {
            unanswered = "client " + std::to_string(i) + ": " + Describe(answer);
        }
    }
    EXPECT_EQ(served + busy, kClients)
        << served << " served and " << busy << " answered busy; the first other, " << unanswered;
}

}  // namespace
}  // namespace orva::testing
