/*
 * Runs real orva daemons on a btrfs share made for the test, and lets tests talk to them and watch
 * their processes and logs. DaemonTest::SetUp() lays out modules, password hashes, a base
 * configuration and a tree with snapshots; StartDaemon() puts a test's settings over that
 * configuration, forks, and returns once the port is announced. HttpClient speaks HTTP to that
 * port, while Oracle() asks the command line the same question for comparison. Stopping a daemon,
 * by the test or in TearDown(), also checks its exit status, its process group, and that its log
 * holds none of the strings gathered in secrets_.
 */
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>

extern char** environ;

namespace orva::testing {

namespace {

using Clock = std::chrono::steady_clock;

// How long a daemon may take to say it listens, and to exit after SIGTERM;
// generous for the sanitizer build on a loaded machine. Bounds, not
// expectations.
constexpr double kStartSeconds = 30;
// Allowed twice over in AwaitExit(): once for the daemon itself, then again for the rest of its
// process group.
constexpr double kStopSeconds = 30;
// Longer than any job a test makes on purpose.
constexpr time_t kReadTimeoutSeconds = 60;

// The order matters: Alice(), Bob(), Carol() and Dave() pick their user by index. Alice is in
// staff, carol in guests, bob in both. Dave is in neither, so no grant in BaseConfig() covers him.
// The list is static, so references to its users stay valid.
const std::vector<TestUser>& Users() {
    static const std::vector<TestUser> users = {
        {"alice", 5201, 5201, {kStaffGid}, "alice-Pw-31415", "/alice/secret.txt"},
        {"bob", 5202, 5202, {kStaffGid, kGuestsGid}, "bob-Pw-27182", "/bob/notes.txt"},
        {"carol", 5203, 5203, {kGuestsGid}, "carol-Pw-16180", "/carol/diary.txt"},
        {"dave", 5204, 5204, {}, "", ""},
    };
    return users;
}

// Made before fork(): the child only calls execve.
struct Argv {
    // argv points into the strings of args, so args is copied first and must not change
    // afterwards. A copy of the whole struct would still point into the strings of the one it was
    // copied from.
    explicit Argv(const std::vector<std::string>& arguments) : args(arguments) {
        argv.push_back(const_cast<char*>(ORVA_BINARY));
        for (std::string& arg : args) argv.push_back(arg.data());
        // execve() finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
    }
    std::vector<std::string> args;
    std::vector<char*> argv;
};

// Encodes text for a query string: letters, digits and "-_.~" stay, every other byte becomes % and
// two hex digits. "a b/#" becomes "a%20b%2F%23"; without that, the "#" would begin a fragment and
// "&" a new parameter.
std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // A plain char may be negative from 0x80 on, which isalnum() does not accept and which
        // would give a negative index into kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

// Header names are compared without regard to case, so Exchange() stores them in lower case for
// HttpReply::Header() to find.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Field `index` (1-based, as proc(5) counts) of /proc/PID/stat; the comm
// in parentheses may hold spaces, so counting starts after its ")".
std::string StatField(pid_t pid, int index) {
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The last ")", since the comm may itself hold one. Without any, as when the process has ended
    // and there is no text, the answer is empty.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    // The first field after the ")" is number 3, the state. For index 4 the loop reads twice and
    // ends on the parent's pid.
    for (int i = 3; i <= index && rest >> field; ++i) {
    }
    return field;
}

// True once no process of the group is left. Callers poll it, since each call reaps only what has
// already ended.
bool GroupGone(pid_t group) {
    // Orphans of the daemon come to this process (a subreaper): reap them.
    while (waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    // Signal 0 sends nothing and only asks whether the group exists. An unreaped zombie still
    // counts as a member, which is why the reaping comes first. Only ESRCH means gone; another
    // error, such as EPERM, does not.
    return kill(-group, 0) != 0 && errno == ESRCH;
}

}  // namespace

const TestUser& Alice() { return Users()[0]; }
const TestUser& Bob() { return Users()[1]; }
const TestUser& Carol() { return Users()[2]; }
const TestUser& Dave() { return Users()[3]; }

// Listed in the order MakeTree() takes them. The index also sets what a.txt says in each one and
// which private file is added before it.
const std::vector<SnapshotPlan>& Snapshots() {
    static const std::vector<SnapshotPlan> plan = {
        {"s1", "first", false},
        {"s2", "second", false},
        {"s3-hidden", "not shown", true},
        {"s4", "fourth", false},
    };
    return plan;
}

// The name must be given in lower case, as the headers are stored. A missing header and an empty
// one both come back as an empty string.
std::string HttpReply::Header(const std::string& lowerName) const {
    const auto found = headers.find(lowerName);
    return found == headers.end() ? "" : found->second;
}

// The body of a refusal, for comparing with an answer: {"code":1925,"data":{"message":"..."}} for
// code 1925.
Json::Value RefusalBody(int code, const char* message) {
    Json::Value body;
    body["code"] = code;
    body["data"]["message"] = message;
    return body;
}

// Collects children, grandchildren and so on, without `pid` itself. One pass over /proc maps each
// parent to its children, then a stack walks down from `pid`. It is a picture of a moving scene: a
// process may end, or a new one start, while it is taken.
std::vector<pid_t> Descendants(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            char* end = nullptr;
            const long child = std::strtol(entry->d_name, &end, 10);
            // Only names that are a number to their last character are processes; "self" or
            // "meminfo" is passed over.
            if (end == entry->d_name || *end != '\0') continue;
            const std::string parent = StatField(static_cast<pid_t>(child), 4);
            // Empty when the process ended between readdir() and the reading of its stat file.
            if (!parent.empty()) {
                children[static_cast<pid_t>(std::stol(parent))].push_back(
                    static_cast<pid_t>(child));
            }
        }
        closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> todo = {pid};
    while (!todo.empty()) {
        const pid_t next = todo.back();
        todo.pop_back();
        for (const pid_t child : children[next]) {
            found.push_back(child);
            todo.push_back(child);
        }
    }
    return found;
}

std::vector<pid_t> HangingWorkers(const Daemon& daemon) {
    std::vector<pid_t> found;
    for (const pid_t pid : Descendants(daemon.pid)) {
        if (Comm(pid) == "orva-hang") found.push_back(pid);
    }
    return found;
}

std::string Comm(pid_t pid) {
    std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
    // The kernel ends the file with a newline, which would spoil a comparison such as the one in
    // HangingWorkers().
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// Whether `value` is an HTTP date in its exact form and within a day of now, either way. The width
// allows for a slow test; the form is what is checked strictly.
bool IsDateOfNow(const std::string& value) {
    tm parts{};
    const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    if (end == nullptr || *end != '\0') return false;
    // timegm() also works out the weekday from the date, so it has to run before strftime(). "Mon,
    // 01 May 2024 ..." is written back with "Wed" and fails the comparison, as does a day without
    // its leading zero, which strptime() accepts.
    const time_t when = timegm(&parts);
    char again[64];
    strftime(again, sizeof again, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    const double apart = std::difftime(when, std::time(nullptr));
    return value == again && apart < 86400 && apart > -86400;
}

// Makes a self-signed certificate, valid for two days, with an RSA or a P-256 key. It asserts, so
// a caller that must not go on after a failure wraps it in ASSERT_NO_FATAL_FAILURE.
void MakeTestCertificate(const std::string& certificate, const std::string& key,
                         const std::string& name, bool rsa) {
    std::vector<std::string> args = {"req", "-x509", "-newkey"};
    if (rsa) {
        args.push_back("rsa:2048");
    } else {
        args.insert(args.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
    }
    // The key is left without a passphrase, since nobody is there to type one. The address goes
    // into subjectAltName because that is where clients look when they connect to an IP address.
    args.insert(args.end(), {"-nodes", "-keyout", key, "-out", certificate, "-days", "2", "-subj",
                             "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1"});
    const CommandResult made = RunProgram("/usr/bin/openssl", args);
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
}

std::vector<std::string> AccessLines(const Daemon& daemon, const std::string& method) {
    std::istringstream log(ReadFile(daemon.log));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(log, line)) {
        if (line.compare(0, 13, "orva: access ") != 0) continue;
        // The closing quote is part of what is searched for, so "list" does not also match a
        // longer method name beginning with it. An empty method takes every access line.
        if (method.empty() || line.find("method=\"" + method + "\"") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Reads newline-delimited JSON, one value to a line, in the order sent: progress first, the answer
// itself last.
std::vector<Json::Value> StreamLines(const std::string& body) {
    std::istringstream lines(body);
    std::vector<Json::Value> read;
    std::string line;
    while (std::getline(lines, line)) read.push_back(ParseJson(line));
    return read;
}

// Sends a call over a bare socket and returns while the answer is still under way, which
// HttpClient cannot do as it reads answers whole. The caller owns the returned descriptor and
// closes it; -1 means the call did not go out, and the failure is already recorded. *read holds
// the raw bytes, HTTP headers included. After an early end or 30 seconds the descriptor is
// returned all the same, so *read tells whether progress came.
int PostUntilProgress(int port, const std::string& session, const std::string& body,
                      std::string* read) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request =
        "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(kSessionCookie) + "=" +
        session +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    // With MSG_NOSIGNAL a connection closed by the daemon gives an error here; otherwise SIGPIPE
    // would end the test program.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        ADD_FAILURE() << "the call did not go out: " << std::strerror(errno);
        close(fd);
        return -1;
    }
    read->clear();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Searches all that has come so far, so the word is found even when two reads split it.
    while (read->find("\"progress\"") == std::string::npos && Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        // Waits a second at most, so that the deadline is looked at again even when nothing
        // arrives.
        if (poll(&ready, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        read->append(buffer, static_cast<size_t>(got));
    }
    return fd;
}

size_t ResidentBytes(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            // The number is in units of 1024 bytes and stoul() stops at the blank after it: 1234
            // gives 1263616.
            return std::stoul(line.substr(6)) * 1024;  // "VmRSS:    1234 kB"
        }
    }
    // The process is gone, or is a zombie, whose status has no VmRSS line.
    return 0;
}

// Polls every 10 ms on a clock that setting the system time does not move. The condition is tried
// before the deadline is checked, so it runs at least once, and once more after the last sleep.
// Nothing is recorded on a timeout; the caller has to check the result.
bool WaitUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Reads the whole log each time, so text written before the call counts too.
bool WaitForLog(const Daemon& daemon, const std::string& text, double seconds) {
    return WaitUntil([&] { return ReadFile(daemon.log).find(text) != std::string::npos; }, seconds);
}

// --- HTTP ---------------------------------------------------------------

// A plain blocking client on Boost.Beast: one connection, opened when
// needed, kept for the next request when keep-alive is asked for. A kept
// connection the daemon closed in the meantime is opened again once, as a
// browser does.
struct HttpClient::Impl {
    Impl(int portNumber, bool keep) : port(portNumber), keepAlive(keep) {}

    // Also used to reconnect: the old socket is closed first, and connect() opens a closed one
    // again by itself.
    bool Connect(std::string& error) {
        boost::system::error_code failed;
        socket.close(failed);
        socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                      static_cast<unsigned short>(port)),
                       failed);
        if (failed) {
            error = "cannot connect: " + failed.message();
            return false;
        }
        const timeval timeout{kReadTimeoutSeconds, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // Bytes left from the previous connection would otherwise be read as the start of this
        // one's first answer.
        buffer.clear();
        return true;
    }

    // Sends one request and reads its whole answer. A failure on a connection kept from before
    // closes it, and the second attempt opens a new one; a failure on a new connection is reported
    // at once. `answered` is set only after a complete answer, otherwise `error` says why there is
    // none.
    HttpReply Exchange(const std::string& method, const std::string& target,
                       const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
        namespace http = boost::beast::http;
        HttpReply reply;
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Taken before Connect(), which would make every connection look reused.
            const bool reused = socket.is_open();
            if (!reused && !Connect(reply.error)) return reply;
            http::request<http::string_body> request;
            request.method_string(method);
            request.target(target);
            request.version(11);
            request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
            // insert() keeps fields of the same name side by side where set() would replace them,
            // so a test can send a header twice.
            for (const auto& [name, value] : headers) request.insert(name, value);
            request.keep_alive(keepAlive);
            // A POST without a body still gets its "Content-Length: 0"; a GET without one gets no
            // length at all.
            if (!body.empty() || method == "POST") {
                request.body() = body;
                request.prepare_payload();
            }
            boost::system::error_code failed;
            http::write(socket, request, failed);
            http::response_parser<http::string_body> parser;
            // Beast's own limit for a response is 8 MiB, too little for the large answers some
            // tests ask for.
            parser.body_limit(64 * 1024 * 1024);
            // The answer to HEAD has the headers of a body it does not send.
            if (method == "HEAD") parser.skip(true);
            if (!failed) http::read(socket, buffer, parser, failed);
            if (failed) {
                boost::system::error_code ignored;
                socket.close(ignored);
                // A kept connection may have been closed while idle.
                if (reused && attempt == 0) continue;
                reply.error = failed.message();
                return reply;
            }
            const auto& response = parser.get();
            reply.answered = true;
            reply.status = static_cast<int>(response.result_int());
            reply.body = response.body();
            reply.json = ParseJson(reply.body, false);
            for (const auto& field : response) {
                reply.headers.emplace(Lower(std::string(field.name_string())),
                                      std::string(field.value()));
            }
            // Either side may decline to keep the connection. Closing it here makes the next call
            // open a new one instead of failing first on this one.
            if (!keepAlive || !response.keep_alive()) {
                boost::system::error_code ignored;
                socket.close(ignored);
            }
            return reply;
        }
        return reply;
    }

    int port;
    bool keepAlive;
    // Declared before the socket, which is built from it and must be destroyed first.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
    // May hold bytes read past the end of an answer, so it lives as long as the connection, not
    // just for one exchange.
    boost::beast::flat_buffer buffer;
};

HttpClient::HttpClient(int port, bool keepAlive) : impl_(std::make_unique<Impl>(port, keepAlive)) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
HttpClient::~HttpClient() = default;

namespace {

std::vector<std::pair<std::string, std::string>> CookieHeaders(const std::string& session) {
    // Without a session no Cookie header is sent at all, as from a client that never logged in.
    if (session.empty()) return {};
    return {{"Cookie", std::string(kSessionCookie) + "=" + session}};
}

}  // namespace

HttpReply HttpClient::Post(const std::string& target, const std::string& body,
                           const std::string& session) {
    // Counts requests asked for, not attempts: the second try inside Exchange() is not added.
    ++sent_;
    auto headers = CookieHeaders(session);
    headers.emplace_back("Content-Type", "application/json");
    return impl_->Exchange("POST", target, body, headers);
}

HttpReply HttpClient::Get(const std::string& target, const std::string& session) {
    ++sent_;
    return impl_->Exchange("GET", target, "", CookieHeaders(session));
}

// For requests the other methods cannot form: it adds neither a cookie nor a content type, only
// what `headers` holds.
HttpReply HttpClient::Send(const std::string& method, const std::string& target,
                           const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
    ++sent_;
    return impl_->Exchange(method, target, body, headers);
}

// Returns the session, or an empty string when the login was refused or failed. It records no
// failure, so that tests can try logins that must not work; `reply` receives the whole answer for
// them.
std::string HttpClient::Login(const TestUser& user, HttpReply* reply) {
    Json::Value body;
    body["user"] = user.name;
    body["password"] = user.password;
    HttpReply got = Post("/api/login", Compact(body));
    const std::string session = got.status == 200 && got.json["data"]["session"].isString()
                                    ? got.json["data"]["session"].asString()
                                    : "";
    // Moved last, since the session is taken out of it above.
    if (reply != nullptr) *reply = std::move(got);
    return session;
}

HttpReply HttpClient::Call(const std::string& session, const std::string& api, int version,
                           const std::string& method, const Json::Value& params) {
    Json::Value body;
    body["api"] = api;
    body["version"] = version;
    body["method"] = method;
    body["params"] = params;
    return Post("/api", Compact(body), session);
}

// The GET form of a call: everything travels in the query string, so each parameter arrives as
// text. Method "list" of ORVA.Files with path "/a b" asks for
// "/api?api=ORVA.Files&version=1&method=list&path=%2Fa%20b".
HttpReply HttpClient::CallForm(const std::string& session, const std::string& api, int version,
                               const std::string& method,
                               const std::vector<std::pair<std::string, std::string>>& params) {
    std::string target = "/api?api=" + PercentEncode(api) + "&version=" + std::to_string(version) +
                         "&method=" + PercentEncode(method);
    for (const auto& [name, value] : params) {
        target += "&" + PercentEncode(name) + "=" + PercentEncode(value);
    }
    return Get(target, session);
}

// --- the fixture --------------------------------------------------------

void DaemonTest::SetUp() {
    // The daemon's children outlive it when it is broken; as their
    // subreaper this process can reap them and see that none is left.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // A call the front's sandbox does not allow kills it either way; with
    // the trap, its log names the call.
    ASSERT_EQ(setenv("ORVA_SANDBOX_TRAP", "1", 1), 0);
    // May skip the test and return from here, so a derived SetUp() has to look at IsSkipped() and
    // HasFailure() before it goes on.
    ORVA_MAKE_BTRFS_OR_SKIP(volume_);
    scratch_ = std::make_unique<ScratchDir>();
    ASSERT_TRUE(scratch_->ok());
    share_ = volume_->root() + "/" + kShare;
    std::string error;
    ASSERT_TRUE(BtrfsVolume::CreateSubvolume(share_, error)) << error;
    // Every user has to be able to enter the share's root; the folders below it set who may go
    // further.
    ASSERT_EQ(chmod(share_.c_str(), 0755), 0);

    // The real module and the test modules, side by side as an operator
    // would install them.
    modulesDir_ = *scratch_ / "modules";
    ASSERT_EQ(mkdir(modulesDir_.c_str(), 0755), 0);
    for (const std::string& module : {std::string(MODULE_DIR) + "/ORVA.Quillbay.Snapshot.so",
                                      std::string(MODULE_DIR) + "/ORVA.Files.so",
                                      std::string(MODULE_DIR) + "/ORVA.Admin.so",
                                      std::string(HANG_MODULE), std::string(WHOAMI_MODULE)}) {
        const std::string name = module.substr(module.rfind('/') + 1);
        ASSERT_EQ(symlink(module.c_str(), (modulesDir_ + "/" + name).c_str()), 0) << module;
    }

    // Cheap hashes: 200 clients log in through the master's one thread.
    for (const TestUser& user : Users()) {
        // A user without a password gets no hash, and BaseConfig() then writes no password_hash
        // for that user.
        if (user.password.empty()) continue;
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        // Cost 1 is the lowest for yescrypt. With no random bytes passed in, the library takes
        // them from the system.
        ASSERT_NE(crypt_gensalt_rn("$y$", 1, nullptr, 0, salt, sizeof salt), nullptr);
        crypt_data work{};
        const char* hash = crypt_rn(user.password.c_str(), salt, &work, sizeof work);
        ASSERT_NE(hash, nullptr);
        // `hash` points into `work`, which ends with this round, so the text is copied into the
        // map here.
        hashes_[user.name] = hash;
        // AwaitExit() searches the daemon's log for everything listed here.
        secrets_.push_back(user.password);
        secrets_.push_back(hash);
    }
    baseConfig_ = *scratch_ / "orva.json";
    // Needs the hashes from above, and has to be written before MakeTree(), whose snapshot
    // commands read it.
    ASSERT_TRUE(WriteFile(baseConfig_, Compact(BaseConfig())));
    ASSERT_EQ(chmod(baseConfig_.c_str(), 0600), 0);
    // An ASSERT in MakeTree() returns only from MakeTree(); this wrapper makes SetUp() stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(MakeTree());
}

// Stops whatever the test left running, so that each daemon goes through the checks in
// AwaitExit(). It happens here because the daemons use the volume and scratch directory, which go
// away with the fixture's members.
void DaemonTest::TearDown() {
    for (const std::unique_ptr<Daemon>& daemon : daemons_) {
        if (!daemon->stopped) StopDaemon(*daemon);
    }
    daemons_.clear();
}

// The configuration without the daemon's own settings, enough for one-off commands.
// WriteDaemonConfig() starts from the same values, so a daemon and the command line see the same
// users, groups and share.
Json::Value DaemonTest::BaseConfig() const {
    Json::Value config;
    config["state_dir"] = *scratch_ / "state";
    config["modules_dir"] = modulesDir_;
    for (const auto& [name, gid] : {std::pair<const char*, gid_t>{"staff", kStaffGid},
                                    std::pair<const char*, gid_t>{"guests", kGuestsGid}}) {
        Json::Value group;
        group["name"] = name;
        group["gid"] = gid;
        config["groups"].append(group);
    }
    for (const TestUser& user : Users()) {
        Json::Value entry;
        entry["name"] = user.name;
        entry["uid"] = user.uid;
        entry["gid"] = user.gid;
        // Set even when nothing is appended, so that dave's entry has an empty list and not a
        // missing one.
        entry["groups"] = Json::Value(Json::arrayValue);
        for (const gid_t gid : user.groups) entry["groups"].append(gid);
        const auto hash = hashes_.find(user.name);
        if (hash != hashes_.end()) entry["password_hash"] = hash->second;
        config["users"].append(entry);
    }
    Json::Value share;
    share["name"] = kShare;
    share["path"] = share_;
    share["snapshots"] = "btrfs";
    share["snapshot_browsing"] = true;
    // Each row is kind, name and access; the first becomes {"user":"alice","access":"rw"}. Alice
    // is also in staff, so she is covered by a writing grant and a reading one.
    const char* grants[][3] = {
        {"user", "alice", "rw"}, {"group", "staff", "ro"}, {"group", "guests", "ro"}};
    for (const auto& grant : grants) {
        Json::Value entry;
        entry[grant[0]] = grant[1];
        entry["access"] = grant[2];
        share["acl"].append(entry);
    }
    config["shares"].append(share);
    return config;
}

// a.txt (alice's, 0644) changes before every snapshot; team/plan.txt is in
// a folder only "staff" may enter; each user's private file is made before
// a later snapshot than the one before it, in a 0700 folder of their own.
void DaemonTest::MakeTree() {
    // Each version of a file its own mtime, a day apart, so that the
    // "mtime" texts of a history tell the snapshots' copies apart.
    time_t mtime = 1614834367;  // 2021-03-04 05:06:07 UTC
    // Gives a file or folder its owner, mode and the next day's mtime. It must come after the
    // content is written, since a write sets the mtime to now. The three folders take 5 to 7
    // March, so a.txt gets 8, 10, 12 and 14 March in the four snapshots, with a private file on
    // each day between.
    const auto own = [this, &mtime](const std::string& relative, const TestUser& user,
                                    mode_t mode) {
        const std::string path = share_ + relative;
        mtime += 86400;
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    for (const TestUser& user : {Alice(), Bob(), Carol()}) {
        const std::string folder = user.privateFile.substr(0, user.privateFile.rfind('/'));
        ASSERT_EQ(mkdir((share_ + folder).c_str(), 0700), 0);
        ASSERT_NO_FATAL_FAILURE(own(folder, user, 0700));
    }
    ASSERT_EQ(mkdir((share_ + "/team").c_str(), 0750), 0);
    ASSERT_EQ(chown((share_ + "/team").c_str(), 0, kStaffGid), 0);
    ASSERT_TRUE(WriteFile(share_ + "/team/plan.txt", "plan\n"));

    // One entry for each of Snapshots(), by index. So s1 holds alice's private file, s2 also
    // bob's, and the last two hold all three; nothing private is added before s4. A further
    // snapshot needs a further entry here.
    const TestUser* const owners[] = {&Alice(), &Bob(), &Carol(), nullptr};
    for (size_t i = 0; i < Snapshots().size(); ++i) {
        const SnapshotPlan& snapshot = Snapshots()[i];
        // The number is the index, not the snapshot's name: s1 holds "version 0" and s4 "version
        // 3", which the live share keeps.
        ASSERT_TRUE(WriteFile(share_ + "/a.txt", "version " + std::to_string(i) + "\n"));
        ASSERT_NO_FATAL_FAILURE(own("/a.txt", Alice(), 0644));
        if (const TestUser* owner = owners[i]) {
            ASSERT_TRUE(WriteFile(share_ + owner->privateFile, owner->name + "'s\n"));
            ASSERT_NO_FATAL_FAILURE(own(owner->privateFile, *owner, 0600));
        }
        std::vector<std::string> args = {"snapshot",    "create",    kShare,
                                         "--config",    baseConfig_, "--name",
                                         snapshot.name, "--desc",    snapshot.desc};
        if (snapshot.hide) args.push_back("--hide");
        // Made by the command line, so the tree is ready before any daemon runs.
        const CommandResult created = RunOrva(args);
        ASSERT_EQ(created.status, 0) << created.err;
    }
}

// Writes the base configuration with `settings` laid over it. Only top-level keys are looked at
// and each replaces the old value whole: a test that adds a share has to pass the existing ones
// along too.
void DaemonTest::WriteDaemonConfig(const std::string& path, const Json::Value& settings) {
    Json::Value config = BaseConfig();
    // Port 0 lets the kernel choose a free one, so daemons do not collide; StartDaemon() learns it
    // from the daemon's output.
    config["listen"] = "127.0.0.1:0";
    config["front_user"] = "nobody";
    for (const std::string& key : settings.getMemberNames()) config[key] = settings[key];
    EXPECT_TRUE(WriteFile(path, Compact(config)));
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
}

// Starts a daemon with `settings` over the base configuration and waits until it says where it
// listens. The fixture owns the result, which stays valid until TearDown(); a null pointer means
// it did not start, with the failure already recorded.
Daemon* DaemonTest::StartDaemon(const Json::Value& settings) {
    auto daemon = std::make_unique<Daemon>();
    // Refers to the object on the heap, so it outlasts the move into daemons_ and any growth of
    // that vector.
    Daemon& started = *daemon;
    const std::string name = "daemon-" + std::to_string(daemons_.size());
    started.config = *scratch_ / (name + ".json");
    started.log = *scratch_ / (name + ".log");
    WriteDaemonConfig(started.config, settings);

    int out[2];
    // Close-on-exec, like the pipe: dup2() in the child makes copies without the flag, so the
    // daemon inherits just its three standard descriptors from here.
    const int log = open(started.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(log, 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    Argv argv({"serve", "--config", started.config});
    const pid_t pid = fork();
    if (pid == 0) {
        // Its own process group: a broken daemon's children can be found,
        // and ended, by it.
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(log, STDERR_FILENO) < 0) {
            // 126 when the descriptors could not be set up, 127 below when the program could not
            // be run. _exit() leaves out the exit handlers and buffered output copied from the
            // test program.
            _exit(126);
        }
        execve(ORVA_BINARY, argv.argv.data(), environ);
        _exit(127);
    }
    // While this process held the writing end, the loop below would never see the end of the pipe
    // if the daemon died.
    close(out[1]);
    close(log);
    EXPECT_GT(pid, 0);
    // Done on both sides of the fork, since either may run first and the group must exist before
    // anything signals it. Once the child has called execve() this fails, which does no harm.
    if (pid > 0) setpgid(pid, pid);
    started.pid = pid;
    started.stdoutFd = out[0];
    daemons_.push_back(std::move(daemon));

    // Exactly one line, once it accepts connections.
    std::string line;
    const auto deadline = Clock::now() + std::chrono::duration<double>(kStartSeconds);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd ready = {started.stdoutFd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t got = read(started.stdoutFd, buffer, sizeof buffer);
        // The end of the pipe: the daemon closed its output or exited, so waiting longer is
        // pointless.
        if (got <= 0) break;
        line.append(buffer, static_cast<size_t>(got));
    }
    const std::string prefix = std::string("orva: listening on ") +
                               (settings.isMember("tls_certificate") ? "https" : "http") +
                               "://127.0.0.1:";
    // At least one character must stand between the prefix and the newline.
    const bool listening = line.compare(0, prefix.size(), prefix) == 0 &&
                           line.size() > prefix.size() + 1 && line.back() == '\n';
    if (listening) started.port = std::atoi(line.c_str() + prefix.size());
    if (!listening || started.port <= 0) {
        ADD_FAILURE() << "orva serve did not say it listens; stdout: \"" << line << "\"; stderr:\n"
                      << ReadFile(started.log);
        // Ended here, so that the failure is reported once.
        started.stopped = true;
        if (pid > 0) kill(-pid, SIGKILL);
        // Waits for each child of the killed group, until waitpid() finds no more.
        while (pid > 0 && waitpid(-pid, nullptr, 0) > 0) {
        }
        return nullptr;
    }
    // atoi() stops at the first character that is no digit. Building the line again from the
    // number catches anything after it, a leading zero or a second line.
    EXPECT_EQ(line, prefix + std::to_string(started.port) + "\n");
    return &started;
}

void DaemonTest::StopDaemon(Daemon& daemon) {
    if (daemon.pid > 0 && !daemon.stopped) kill(daemon.pid, SIGTERM);
    AwaitExit(daemon);
}

// Waits for a daemon that has been told to end, and holds it to a clean end: exit status 0, no
// process of its group left, no secret in its log. It sends no SIGTERM itself, so a test that has
// ended the daemon its own way can call it directly.
void DaemonTest::AwaitExit(Daemon& daemon) {
    if (daemon.stopped || daemon.pid <= 0) return;
    // Set before the checks, so that TearDown() does not repeat them, even after a failure.
    daemon.stopped = true;
    int status = 0;
    const bool exited = WaitUntil(
        [&] {
            const pid_t got = waitpid(daemon.pid, &status, WNOHANG);
            // ECHILD means the process has already been reaped elsewhere, which counts as ended.
            return got == daemon.pid || (got < 0 && errno == ECHILD);
        },
        kStopSeconds);
    EXPECT_TRUE(exited) << "orva serve did not exit within " << kStopSeconds << " s of SIGTERM";
    if (exited) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "orva serve ended with wait status " << status << "; stderr:\n"
            << ReadFile(daemon.log);
    }
    // Its front and workers end with it.
    EXPECT_TRUE(WaitUntil([&] { return GroupGone(daemon.pid); }, kStopSeconds))
        << "processes of the daemon's group are left after it exited";
    // If the checks above failed, what is left is ended here so that it cannot disturb later
    // tests. Normally the group is gone and this finds nothing.
    kill(-daemon.pid, SIGKILL);
    while (waitpid(-daemon.pid, nullptr, 0) > 0) {
    }
    if (daemon.stdoutFd >= 0) close(daemon.stdoutFd);
    daemon.stdoutFd = -1;

    // Read only after every process is gone, so that lines written while shutting down are
    // searched too.
    const std::string log = ReadFile(daemon.log);
    for (const std::string& secret : secrets_) {
        EXPECT_EQ(log.find(secret), std::string::npos)
            << "the daemon's log holds a password, hash or session id";
    }
}

// Logs in the three users who own a private file, and returns their sessions by name. A failed
// login is recorded and leaves an empty session in the map, so callers can index it by any of the
// three.
std::map<std::string, std::string> DaemonTest::LogInEachUser(HttpClient& client) {
    std::map<std::string, std::string> sessions;
    for (const TestUser* user : {&Alice(), &Bob(), &Carol()}) {
        const std::string session = client.Login(*user);
        if (session.empty()) {
            ADD_FAILURE() << user->name << " could not log in";
        } else {
            // Only a real session is remembered: an empty string is found in any log and would
            // fail the check in AwaitExit().
            RememberSecret(session);
        }
        sessions[user->name] = session;
    }
    return sessions;
}

// The answer the command line gives to the same call as the same user, for comparing with the
// daemon's. It reads the base configuration, so settings passed to StartDaemon() have no effect on
// it.
Json::Value DaemonTest::Oracle(const TestUser& user, const std::string& api, int version,
                               const std::string& method, const Json::Value& params) {
    const CommandResult result = RunOrva({"call", "--config", baseConfig_, "--user", user.name, api,
                                          std::to_string(version), method, Compact(params)});
    EXPECT_EQ(result.status, 0) << result.err;
    // Exactly one line: the first newline has to be the last character, as in "{}\n", where both
    // are at 2.
    EXPECT_TRUE(!result.out.empty() && result.out.find('\n') == result.out.size() - 1)
        << result.out;
    return ParseJson(result.out);
}

}  // namespace orva::testing
