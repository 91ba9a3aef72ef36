// The daemon's life past its start: SIGHUP with users added, removed and
// given new passwords, with a configuration that cannot be used, with a
// login being checked, and after a password changed in the file; the
// queue's bound; a fresh worker per request; SIGTERM and the requests that
// come after it, and SIGTERM among connections that close; the front
// killed under the master; what the children's memory holds; and an answer
// of many megabytes.
#include <arpa/inet.h>
#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_fixture.h"
#include "free_port.h"
#include "scratch.h"
#include "server/refusals.h"
#include "test_modules/fill_text.h"

namespace orva::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds, not expectations: what a daemon on a loaded machine, in the
// sanitizer build, surely does within them.
constexpr double kSettleSeconds = 20;
// How long a probe waits for an answer before it counts as a hang.
constexpr double kAnswerSeconds = 10;

Json::Value Settings(std::initializer_list<std::pair<const char*, Json::Value>> entries) {
    Json::Value settings(Json::objectValue);
    for (const auto& [key, value] : entries) settings[key] = value;
    return settings;
}

Json::Value NoParams() { return Json::Value(Json::objectValue); }

Json::Value Sleep(int seconds) {
    Json::Value params;
    params["seconds"] = seconds;
    return params;
}

Json::Value Body(const Refusal& refusal) { return RefusalBody(refusal.code, refusal.message); }

std::string Describe(const HttpReply& reply) {
    if (!reply.answered) return "no answer: " + reply.error;
    // A body of megabytes would drown the failure.
    return std::to_string(reply.status) + " " + reply.body.substr(0, 300);
}

// A hash as `orva user passwd` stores it: yescrypt at the default cost,
// the method the daemon keeps (a good login with a hash of another method
// or cost stores the password again, in the configuration file). Another
// method with `prefix` and `cost` as crypt_gensalt takes them.
std::string Hash(const std::string& password, const char* prefix = "$y$", unsigned long cost = 0) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt) == nullptr) return "";
    crypt_data work{};
    const char* hash = crypt_rn(password.c_str(), salt, &work, sizeof work);
    return hash == nullptr || hash[0] == '*' ? "" : hash;
}

// --- the daemon's processes ------------------------------------------------

uid_t RealUid(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 4, "Uid:") == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
    }
    return static_cast<uid_t>(-1);
}

// The front is the one child that gave up root; the others are workers.
pid_t Front(const Daemon& daemon) {
    for (const pid_t pid : Descendants(daemon.pid)) {
        const uid_t uid = RealUid(pid);
        if (uid != 0 && uid != static_cast<uid_t>(-1)) return pid;
    }
    return -1;
}

std::set<pid_t> Workers(const Daemon& daemon) {
    std::set<pid_t> workers;
    for (const pid_t pid : Descendants(daemon.pid)) {
        if (RealUid(pid) == 0) workers.insert(pid);
    }
    return workers;
}

// Lines of the daemon's stderr holding `text`.
size_t LogLinesWith(const Daemon& daemon, const std::string& text) {
    std::istringstream log(ReadFile(daemon.log));
    size_t count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find(text) != std::string::npos) ++count;
    }
    return count;
}

// Its lines but the access lines: what the daemon said of itself.
size_t OwnLogLines(const Daemon& daemon) {
    std::istringstream log(ReadFile(daemon.log));
    size_t count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.compare(0, 13, "orva: access ") != 0) ++count;
    }
    return count;
}

// --- configuration -----------------------------------------------------------

Json::Value ReadConfig(const Daemon& daemon) { return ParseJson(ReadFile(daemon.config)); }

// Written whole beside it, then renamed over it: a reload reads the old text
// or the new one, never half of one. Mode 0600 unless told: the daemon
// refuses hashes that others may read.
void WriteConfig(const Daemon& daemon, const std::string& text, mode_t mode = 0600) {
    const std::string temporary = daemon.config + ".new";
    ASSERT_TRUE(WriteFile(temporary, text));
    ASSERT_EQ(chmod(temporary.c_str(), mode), 0);
    ASSERT_EQ(rename(temporary.c_str(), daemon.config.c_str()), 0);
}

Json::Value UserJson(const std::string& name, unsigned id, const std::string& hash) {
    Json::Value user;
    user["name"] = name;
    user["uid"] = id;
    user["gid"] = id;
    user["groups"] = Json::Value(Json::arrayValue);
    user["password_hash"] = hash;
    return user;
}

Json::Value WithoutUser(const Json::Value& config, const std::string& name) {
    Json::Value changed = config;
    changed["users"] = Json::Value(Json::arrayValue);
    for (const Json::Value& user : config["users"]) {
        if (user["name"] != name) changed["users"].append(user);
    }
    return changed;
}

// The password hashes in the daemon's configuration, by user.
std::map<std::string, std::string> ConfiguredHashes(const Daemon& daemon) {
    std::map<std::string, std::string> hashes;
    const Json::Value config = ReadConfig(daemon);
    for (const Json::Value& user : config["users"]) {
        if (user["password_hash"].isString()) {
            hashes[user["name"].asString()] = user["password_hash"].asString();
        }
    }
    return hashes;
}

// --- a client that sees what the fixture's client hides -----------------------

// One connection written and read byte by byte, with its own time bound:
// a request sent in pieces, and how a connection ends when no answer
// comes (closed, or nothing within the bound).
class RawConnection {
public:
    enum class Outcome { Answered, Closed, TimedOut };
    struct Reply {
        Outcome outcome = Outcome::Closed;
        int status = 0;
        std::string body;
        Json::Value json;
    };

    explicit RawConnection(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 &&
            connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            connectError_ = errno;
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int connectError() const { return connectError_; }

    // False when the peer is gone: the request could not be written.
    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (fd_ >= 0 && sent < bytes.size()) {
            const ssize_t put = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            sent += static_cast<size_t>(put);
        }
        return fd_ >= 0;
    }

    // One HTTP response, with a Content-Length (the daemon's always have one).
    Reply Read(double seconds) {
        Reply reply;
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const size_t head = in_.find("\r\n\r\n");
            if (head != std::string::npos) {
                const size_t length = ContentLength(in_.substr(0, head));
                if (in_.size() >= head + 4 + length) {
                    reply.outcome = Outcome::Answered;
                    reply.status = std::atoi(in_.c_str() + in_.find(' ') + 1);
                    reply.body = in_.substr(head + 4, length);
                    reply.json = ParseJson(reply.body, false);
                    in_.erase(0, head + 4 + length);
                    return reply;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (fd_ < 0) return reply;
            if (left.count() <= 0) {
                reply.outcome = Outcome::TimedOut;
                return reply;
            }
            pollfd ready = {fd_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[65536];
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return reply;  // closed, or reset
            in_.append(buffer, static_cast<size_t>(got));
        }
    }

private:
    static size_t ContentLength(const std::string& head) {
        std::istringstream lines(head);
        for (std::string line; std::getline(lines, line);) {
            std::string name = line.substr(0, line.find(':'));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "content-length") return std::stoul(line.substr(line.find(':') + 1));
        }
        return 0;
    }

    int fd_ = -1;
    int connectError_ = 0;
    std::string in_;
};

std::string RequestText(const std::string& target, const std::string& body,
                        const std::string& session, bool keepAlive) {
    std::string text = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    text += "Content-Type: application/json\r\n";
    if (!session.empty()) text += std::string("Cookie: ") + kSessionCookie + "=" + session + "\r\n";
    if (!keepAlive) text += "Connection: close\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

std::string WhoamiBody() {
    return "{\"api\":\"Test.Whoami\",\"version\":1,\"method\":\"whoami\",\"params\":{}}";
}

std::string LoginBody(const std::string& user, const std::string& password) {
    Json::Value body;
    body["user"] = user;
    body["password"] = password;
    return Compact(body);
}

std::string Describe(const RawConnection::Reply& reply) {
    switch (reply.outcome) {
        case RawConnection::Outcome::Answered:
            return std::to_string(reply.status) + " " + reply.body.substr(0, 300);
        case RawConnection::Outcome::Closed: return "closed without an answer";
        case RawConnection::Outcome::TimedOut: return "no answer and still open";
    }
    return "";
}

std::string SleepBody(int seconds) {
    Json::Value body;
    body["api"] = "Test.Hang";
    body["version"] = 1;
    body["method"] = "sleep";
    body["params"] = Sleep(seconds);
    return Compact(body);
}

// A job of `seconds` on its own connection, its answer awaited within a
// bound: the fixture's client waits as long as the daemon makes it, and a
// daemon that hangs must fail a test, not hold it up.
RawConnection::Reply SleepJob(int port, const std::string& session, int seconds) {
    RawConnection connection(port);
    connection.Send(RequestText("/api", SleepBody(seconds), session, false));
    return connection.Read(seconds + kAnswerSeconds);
}

Json::Value Slept(int seconds) {
    Json::Value slept;
    slept["code"] = 0;
    slept["data"]["slept"] = seconds;
    return slept;
}

// --- memory ----------------------------------------------------------------------

struct Secret {
    std::string what;  // printed when found; the secret itself is not
    std::string text;
};

// Which of `secrets` the readable memory of `pid` holds, read through
// /proc/PID/maps and /proc/PID/mem (root may read any process's). Freed
// heap blocks count: they are as readable to whoever gets the process's
// memory. Mappings of a gigabyte or more are left out: only the
// sanitizer's shadow and reserve are that large, and they hold no text.
// `readable` is false when the kernel refused to read the process at all.
std::vector<std::string> SecretsIn(pid_t pid, const std::vector<Secret>& secrets, bool& readable,
                                   size_t* scanned = nullptr) {
    std::vector<std::string> found;
    readable = false;
    const std::string base = "/proc/" + std::to_string(pid);
    const int mem = open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return found;
    size_t longest = 1;
    for (const Secret& secret : secrets) longest = std::max(longest, secret.text.size());
    std::vector<bool> seen(secrets.size(), false);
    size_t total = 0;
    std::istringstream maps(ReadFile(base + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) != 3) continue;
        if (perms[0] != 'r') continue;
        if (line.find("[vvar") != std::string::npos ||
            line.find("[vsyscall]") != std::string::npos) {
            continue;
        }
        if (end - start >= (1ULL << 30)) continue;
        // In pieces that overlap by a secret's length, so that none is
        // missed where two pieces meet.
        constexpr size_t kPiece = 4 * 1024 * 1024;
        std::string piece;
        for (unsigned long long at = start; at < end;) {
            const size_t want = static_cast<size_t>(std::min<unsigned long long>(kPiece, end - at));
            piece.resize(want);
            const ssize_t got = pread(mem, piece.data(), want, static_cast<off_t>(at));
            if (got <= 0) {
                at += 4096;  // a page that cannot be read
                continue;
            }
            readable = true;
            piece.resize(static_cast<size_t>(got));
            total += piece.size();
            for (size_t i = 0; i < secrets.size(); ++i) {
                if (!seen[i] && piece.find(secrets[i].text) != std::string::npos) {
                    seen[i] = true;
                    found.push_back(secrets[i].what);
                }
            }
            const unsigned long long stop = at + piece.size();
            if (stop >= end) break;
            at = piece.size() >= longest ? stop - (longest - 1) : stop;
        }
    }
    close(mem);
    if (scanned != nullptr) *scanned = total;
    return found;
}

class DaemonLifecycleTest : public DaemonTest {
protected:
    // An empty one is no secret: a failed login gives "", which every log
    // would "hold".
    void KeepSecret(const std::string& secret) {
        if (!secret.empty()) RememberSecret(secret);
    }

    // Ends a daemon that cannot be stopped the ordinary way (its front was
    // killed, or it ignores SIGTERM), so that the fixture does not wait for
    // it again: its whole group is killed and reaped.
    static void ForceEnd(Daemon& daemon) {
        daemon.stopped = true;
        if (daemon.pid > 0) kill(-daemon.pid, SIGKILL);
        while (daemon.pid > 0 && waitpid(-daemon.pid, nullptr, 0) > 0) {
        }
        if (daemon.stdoutFd >= 0) close(daemon.stdoutFd);
        daemon.stdoutFd = -1;
    }

    // SIGHUP, and a bounded wait for the log line the reload ends with.
    static bool Reload(const Daemon& daemon, const std::string& line) {
        const size_t before = LogLinesWith(daemon, line);
        if (kill(daemon.pid, SIGHUP) != 0) return false;
        return WaitUntil([&] { return LogLinesWith(daemon, line) > before; }, kSettleSeconds);
    }
};

constexpr char kReloaded[] = "configuration reloaded from";
constexpr char kRefused[] = "reload refused";

// One reload adds erin, removes bob and gives carol a new password; the
// sessions of the users who were removed or rekeyed end at once, the others
// go on. Then three configurations that cannot be used are refused, each
// with one line, and the one in use keeps serving, erin included.
TEST_F(DaemonLifecycleTest, ReloadAppliesUsersAddedRemovedAndRekeyedAndKeepsAValidOne) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 2}}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port);
    std::map<std::string, std::string> before = LogInEachUser(client);
    ASSERT_FALSE(HasFailure());
    for (const auto& [name, session] : before) {
        ASSERT_EQ(client.Call(session, "Test.Whoami", 1, "whoami", NoParams()).status, 200) << name;
    }
    TestUser erin{"erin", 5205, 5205, {}, "erin-Pw-11235", ""};
    TestUser carolAfter = Carol();
    carolAfter.password = "carol-Pw-new-57721";
    const std::string erinHash = Hash(erin.password);
    const std::string carolHash = Hash(carolAfter.password);
    ASSERT_FALSE(erinHash.empty());
    ASSERT_FALSE(carolHash.empty());
    for (const std::string& secret : {erin.password, carolAfter.password, erinHash, carolHash}) {
        KeepSecret(secret);
    }
    {
        HttpReply refused;
        EXPECT_EQ(client.Login(erin, &refused), "") << "erin is not configured yet";
        EXPECT_EQ(refused.status, kLoginFailed.httpStatus) << Describe(refused);
    }

    Json::Value config = WithoutUser(ReadConfig(*daemon), "bob");
    for (Json::Value& user : config["users"]) {
        if (user["name"] == "carol") user["password_hash"] = carolHash;
    }
    config["users"].append(UserJson(erin.name, erin.uid, erinHash));
    ASSERT_NO_FATAL_FAILURE(WriteConfig(*daemon, Compact(config)));
    ASSERT_TRUE(Reload(*daemon, kReloaded)) << ReadFile(daemon->log);

    // Logins first: the master answers them on the same channel that
    // retires the old workers, so that the requests after them go to
    // workers of the new configuration.
    std::map<std::string, std::string> after;
    struct LoginCase {
        const char* what;
        TestUser user;
        bool accepted;
    };
    TestUser carolOld = Carol();
    const LoginCase logins[] = {
        {"erin, added", erin, true},
        {"carol with her new password", carolAfter, true},
        {"carol with her old password", carolOld, false},
        {"bob, removed", Bob(), false},
    };
    for (const LoginCase& c : logins) {
        SCOPED_TRACE(c.what);
        HttpReply reply;
        const std::string session = client.Login(c.user, &reply);
        if (c.accepted) {
            KeepSecret(session);
            EXPECT_FALSE(session.empty()) << Describe(reply);
            after[c.user.name] = session;
        } else {
            EXPECT_EQ(reply.status, kLoginFailed.httpStatus) << Describe(reply);
            EXPECT_EQ(reply.json, Body(kLoginFailed)) << reply.body;
        }
    }

    struct SessionCase {
        const char* what;
        std::string session;
        const TestUser* user;  // whose answer; null: the session has ended
    };
    const SessionCase sessions[] = {
        {"alice's session, kept", before["alice"], &Alice()},
        {"bob's session, removed", before["bob"], nullptr},
        {"carol's old session, rekeyed", before["carol"], nullptr},
        {"carol's new session", after["carol"], &Carol()},
        {"erin's session", after["erin"], &erin},
    };
    for (const SessionCase& c : sessions) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = client.Call(c.session, "Test.Whoami", 1, "whoami", NoParams());
        if (c.user == nullptr) {
            EXPECT_EQ(reply.status, kNotLoggedIn.httpStatus) << Describe(reply);
            EXPECT_EQ(reply.json, Body(kNotLoggedIn)) << reply.body;
            continue;
        }
        EXPECT_EQ(reply.status, 200) << Describe(reply);
        EXPECT_EQ(reply.json["data"]["user"], c.user->name) << reply.body;
        EXPECT_EQ(reply.json["data"]["after"]["euid"], static_cast<int>(c.user->uid)) << reply.body;
    }

    // Each unusable one would also drop erin, had it been taken.
    const Json::Value valid = ReadConfig(*daemon);
    Json::Value rootUser = WithoutUser(valid, "erin");
    for (Json::Value& user : rootUser["users"]) {
        if (user["name"] == "alice") user["uid"] = 0;
    }
    struct InvalidCase {
        const char* what;
        std::string text;
        mode_t mode;
    };
    const InvalidCase invalid[] = {
        {"not JSON", Compact(WithoutUser(valid, "erin")).substr(0, 40), 0600},
        {"a user with uid 0", Compact(rootUser), 0600},
        {"hashes that others may read", Compact(WithoutUser(valid, "erin")), 0644},
    };
    for (const InvalidCase& c : invalid) {
        SCOPED_TRACE(c.what);
        const size_t ownLines = OwnLogLines(*daemon);
        ASSERT_NO_FATAL_FAILURE(WriteConfig(*daemon, c.text, c.mode));
        EXPECT_TRUE(Reload(*daemon, kRefused)) << ReadFile(daemon->log);
        const std::string session = client.Login(erin);
        EXPECT_FALSE(session.empty()) << "the configuration in use lost erin";
        KeepSecret(session);
        for (const std::string& live : {session, after["erin"], before["alice"]}) {
            const HttpReply reply = client.Call(live, "Test.Whoami", 1, "whoami", NoParams());
            EXPECT_EQ(reply.status, 200) << Describe(reply);
        }
        EXPECT_EQ(OwnLogLines(*daemon), ownLines + 1) << "one line says why; the log:\n"
                                                      << ReadFile(daemon->log);
    }
    EXPECT_EQ(LogLinesWith(*daemon, kReloaded), 1u);
    // The fixture's stop reads no configuration: the daemon keeps the one
    // it took, and exits 0 with it.
}

// The front is set up once, at its start: a reload that changes one of
// its settings starts a new front with them, one that changes only what
// the master applies itself starts none. Each case changes the
// configuration the one before left in use.
TEST_F(DaemonLifecycleTest, AReloadStartsANewFrontOnlyWhenOneOfItsSettingsChanged) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 2}}));
    ASSERT_NE(daemon, nullptr);
    const std::string replaced = "reload: a new front serves on";
    // Another web application folder, as valid as the one served.
    ScratchDir other;
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(WriteFile(other / "index.html", "<!doctype html><title>other</title>\n"));
    ASSERT_EQ(chmod(other.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((other / "index.html").c_str(), 0644), 0);
    struct Case {
        const char* what;
        const char* key;
        Json::Value value;
        bool newFront;
    };
    Json::Value proxies(Json::arrayValue);
    proxies.append("127.0.0.2");
    const Case cases[] = {
        {"nothing changed", nullptr, Json::Value(), false},
        {"www_dir", "www_dir", other.path(), true},
        {"queue_limit", "queue_limit", 100, true},
        {"max_connections", "max_connections", 500, true},
        {"keepalive_idle_seconds", "keepalive_idle_seconds", 30, true},
        {"job_timeout_seconds", "job_timeout_seconds", 20, true},
        {"front_threads", "front_threads", 1, true},
        {"trusted_proxies", "trusted_proxies", proxies, true},
        {"a reloadable setting only", "session_idle_seconds", 600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value config = ReadConfig(*daemon);
        if (c.key != nullptr) config[c.key] = c.value;
        ASSERT_NO_FATAL_FAILURE(WriteConfig(*daemon, Compact(config)));
        const size_t before = LogLinesWith(*daemon, replaced);
        ASSERT_TRUE(Reload(*daemon, kReloaded)) << ReadFile(daemon->log);
        EXPECT_EQ(LogLinesWith(*daemon, replaced), before + (c.newFront ? 1 : 0))
            << ReadFile(daemon->log);
    }
}

// The port of the last "reload: a new front serves on http://H:P" line.
int ReloadedPort(const Daemon& daemon) {
    const std::string log = ReadFile(daemon.log);
    const std::string said = "reload: a new front serves on http://127.0.0.1:";
    const size_t at = log.rfind(said);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + said.size());
}

// Threads of a process.
size_t Threads(pid_t pid) {
    size_t count = 0;
    if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// One SIGHUP that changes listen, www_dir and front_threads: a new front
// serves them at once, the one before answers the job it holds (on a
// connection open across the reload) and ends, and with it its port; the
// workers are fresh ones, at the new front. A listen that cannot be bound
// leaves the front in use, and the log says why.
TEST_F(DaemonLifecycleTest, AReloadAppliesTheFrontsSettingsAndLetsTheOldFrontFinish) {
    constexpr int kSeconds = 2;
    Daemon* daemon = StartDaemon(Settings({{"workers", 2}, {"front_threads", 2}}));
    ASSERT_NE(daemon, nullptr);
    const int oldPort = daemon->port;
    std::string session;
    {
        HttpClient client(oldPort);
        session = client.Login(Alice());
        KeepSecret(session);
        ASSERT_FALSE(session.empty());
    }
    const pid_t oldFront = Front(*daemon);
    ASSERT_GT(oldFront, 0);
    EXPECT_EQ(Threads(oldFront), 2u);
    const std::set<pid_t> oldWorkers = Workers(*daemon);
    RawConnection::Reply job;
    std::thread running([&] { job = SleepJob(oldPort, session, kSeconds); });
    ASSERT_TRUE(WaitUntil([&] { return HangingWorkers(*daemon).size() == 1; }, kSettleSeconds));

    ScratchDir other;
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(WriteFile(other / "index.html", "<!doctype html><title>other</title>\n"));
    ASSERT_EQ(chmod(other.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((other / "index.html").c_str(), 0644), 0);
    Json::Value config = ReadConfig(*daemon);
    config["listen"] = "127.0.0.1:" + std::to_string(FreePort());
    config["www_dir"] = other.path();
    config["front_threads"] = 1;
    ASSERT_NO_FATAL_FAILURE(WriteConfig(*daemon, Compact(config)));
    ASSERT_TRUE(Reload(*daemon, kReloaded)) << ReadFile(daemon->log);
    const int newPort = ReloadedPort(*daemon);
    ASSERT_GT(newPort, 0) << ReadFile(daemon->log);
    EXPECT_NE(newPort, oldPort);

    // The new front serves the new folder, and logins and jobs, at once.
    HttpClient client(newPort);
    const HttpReply page = client.Get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>other</title>"), std::string::npos) << page.body;
    const HttpReply whoami = client.Call(session, "Test.Whoami", 1, "whoami", NoParams());
    EXPECT_EQ(whoami.status, 200) << Describe(whoami);

    // The job on the old front is answered, then the old front ends and
    // its port closes.
    running.join();
    EXPECT_EQ(job.status, 200) << Describe(job);
    EXPECT_EQ(job.json, Slept(kSeconds)) << job.body;
    EXPECT_TRUE(WaitUntil([&] { return kill(oldFront, 0) != 0; }, kSettleSeconds));
    RawConnection refused(oldPort);
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(refused.connectError(), ECONNREFUSED);
    const pid_t newFront = Front(*daemon);
    ASSERT_GT(newFront, 0);
    EXPECT_NE(newFront, oldFront);
    EXPECT_EQ(Threads(newFront), 1u);
    // None of the workers before serves on.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::set<pid_t> now = Workers(*daemon);
            return now.size() == 2 && std::none_of(now.begin(), now.end(), [&](pid_t pid) {
                       return oldWorkers.count(pid) != 0;
                   });
        },
        kSettleSeconds));

    // A listen taken by someone else: the reload is refused, and the
    // front in use serves on.
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    config["listen"] = busy;
    ASSERT_NO_FATAL_FAILURE(WriteConfig(*daemon, Compact(config)));
    EXPECT_TRUE(Reload(*daemon, kRefused)) << ReadFile(daemon->log);
    close(taken);
    EXPECT_EQ(LogLinesWith(*daemon,
                           "reload refused, the configuration in use stays: cannot "
                           "listen on " +
                               busy + ": Address already in use"),
              1u)
        << ReadFile(daemon->log);
    EXPECT_EQ(Front(*daemon), newFront);
    HttpClient still(newPort);
    EXPECT_EQ(still.Get("/").status, 200);
}

// A reload that sets samba_dir shows the snapshots to Samba at once, as a
// start would, not only at the timer's next run: each shown snapshot gets
// its link, the hidden one none.
TEST_F(DaemonLifecycleTest, AReloadThatSetsSambaDirBringsTheViewsUpToDate) {
    Daemon* daemon = StartDaemon(Json::Value(Json::objectValue));
    ASSERT_NE(daemon, nullptr);
    ScratchDir samba;
    ASSERT_TRUE(samba.ok());
    Json::Value config = ReadConfig(*daemon);
    config["samba_dir"] = samba / "views";
    ASSERT_NO_FATAL_FAILURE(WriteConfig(*daemon, Compact(config)));
    ASSERT_TRUE(Reload(*daemon, kReloaded)) << ReadFile(daemon->log);

    const std::string view = (samba / "views") + "/" + kShare;
    std::set<std::string> targets;
    for (const std::string& name : Entries(view)) {
        const std::string target = LinkTarget(view + "/" + name);
        ASSERT_FALSE(target.empty()) << name;
        targets.insert(target);
    }
    EXPECT_FALSE(targets.empty()) << ReadFile(daemon->log);
    for (const SnapshotPlan& snapshot : Snapshots()) {
        const std::string target = share() + "/#snapshot/" + snapshot.name;
        if (!snapshot.hide) targets.erase(target);
    }
    EXPECT_TRUE(targets.empty()) << "a link to no shown snapshot: " << *targets.begin();
    StopDaemon(*daemon);
}

// A login whose password check is under way when SIGHUP comes is answered:
// a reload that dropped the checks of the configuration before would leave
// the client waiting for good, and the front with it, which then would not
// end on SIGTERM either.
// A root without CAP_SYS_RESOURCE (in a container, say) cannot raise the
// hard descriptor limit the front is given: the front serves within the
// limit it has and says what max_connections would need, rather than end
// at its start without a word.
TEST_F(DaemonLifecycleTest, AFrontWhoseLimitCannotBeRaisedServesAndSaysSo) {
    beforeDaemonExec_ = [] {
        const rlimit low{200, 200};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0 || prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE) != 0) {
            _exit(125);
        }
    };
    Daemon* daemon = StartDaemon(Settings({{"workers", 1}}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port);
    const std::string session = client.Login(Alice());
    ASSERT_NE(session, "");
    EXPECT_EQ(client.Call(session, "Test.Whoami", 1, "whoami", NoParams()).status, 200);
    EXPECT_NE(ReadFile(daemon->log)
                  .find("front: room for 200 descriptors only, where "
                        "max_connections 10000 wants 10064"),
              std::string::npos)
        << ReadFile(daemon->log);
    StopDaemon(*daemon);
}

TEST_F(DaemonLifecycleTest, LoginBeingCheckedWhenAReloadComesIsStillAnswered) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 1}}));
    ASSERT_NE(daemon, nullptr);
    // A hash that takes about a second to check, so that the reload surely
    // comes while the check runs.
    const TestUser erin{"erin", 5205, 5205, {}, "erin-Slow-Pw-16180", ""};
    const std::string slowHash = Hash(erin.password, "$6$", 2000000);
    ASSERT_FALSE(slowHash.empty());
    KeepSecret(erin.password);
    KeepSecret(slowHash);
    Json::Value config = ReadConfig(*daemon);
    config["users"].append(UserJson(erin.name, erin.uid, slowHash));
    ASSERT_NO_FATAL_FAILURE(WriteConfig(*daemon, Compact(config)));
    ASSERT_TRUE(Reload(*daemon, kReloaded));

    RawConnection login(daemon->port);
    ASSERT_TRUE(login.connected());
    ASSERT_TRUE(
        login.Send(RequestText("/api/login", LoginBody(erin.name, erin.password), "", false)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(Reload(*daemon, kReloaded));
    const RawConnection::Reply reply = login.Read(kAnswerSeconds);
    EXPECT_EQ(reply.outcome, RawConnection::Outcome::Answered)
        << "the login was not answered within " << kAnswerSeconds << " s: " << Describe(reply);
    if (reply.outcome == RawConnection::Outcome::Answered) {
        EXPECT_EQ(reply.status, 200) << Describe(reply);
        KeepSecret(reply.json["data"]["session"].asString());
        return;  // the fixture stops it and expects exit status 0
    }
    // The front still waits for the master's answer: SIGTERM does not end
    // the daemon. A bounded wait, then it is killed here rather than left
    // to the fixture's longer one.
    ASSERT_EQ(kill(daemon->pid, SIGTERM), 0);
    int status = 0;
    const bool exited =
        WaitUntil([&] { return waitpid(daemon->pid, &status, WNOHANG) == daemon->pid; }, 10);
    EXPECT_TRUE(exited) << "orva serve did not exit within 10 s of SIGTERM";
    ForceEnd(*daemon);
}

// A password changed in the file while the daemon runs (as `orva user
// passwd` does, which says the daemon takes it once it reloads) survives a
// login with the old password before the reload. That good login stores
// the old password again with the current method (Master::Rehash); written
// over whatever the file holds now, it would undo the change, and the
// reload would take the old password back and refuse the new one: whoever
// knew the old password, whom the change was to lock out, would need only
// to log in once in between.
TEST_F(DaemonLifecycleTest, PasswordChangedInTheFileSurvivesALoginWithTheOldOneBeforeTheReload) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 1}}));
    ASSERT_NE(daemon, nullptr);
    // Alice's hash in use of a cheaper cost than the daemon keeps, as any
    // hash made before the default changed: her next good login stores it
    // again.
    const std::string oldHash = Hash(Alice().password, "$y$", 1);
    ASSERT_FALSE(oldHash.empty());
    KeepSecret(oldHash);
    Json::Value config = ReadConfig(*daemon);
    for (Json::Value& user : config["users"]) {
        if (user["name"] == "alice") user["password_hash"] = oldHash;
    }
    ASSERT_NO_FATAL_FAILURE(WriteConfig(*daemon, Compact(config)));
    ASSERT_TRUE(Reload(*daemon, kReloaded));

    TestUser changed = Alice();
    changed.password = "alice-Pw-changed-69314";
    KeepSecret(changed.password);
    const CommandResult passwd =
        RunOrva({"user", "passwd", "alice", "--config", daemon->config}, changed.password + "\n");
    ASSERT_EQ(passwd.status, 0) << passwd.err;
    for (const auto& [user, hash] : ConfiguredHashes(*daemon)) KeepSecret(hash);

    // Before the reload the password in use is still the old one.
    HttpClient client(daemon->port);
    const std::string before = client.Login(Alice());
    KeepSecret(before);
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(Reload(*daemon, kReloaded));
    for (const auto& [user, hash] : ConfiguredHashes(*daemon)) KeepSecret(hash);

    struct Case {
        const char* what;
        TestUser user;
        bool accepted;
    };
    for (const Case& c :
         {Case{"the new password", changed, true}, Case{"the old password", Alice(), false}}) {
        SCOPED_TRACE(c.what);
        HttpReply reply;
        const std::string session = client.Login(c.user, &reply);
        KeepSecret(session);
        EXPECT_EQ(reply.status, c.accepted ? 200 : kLoginFailed.httpStatus) << Describe(reply);
    }
    const HttpReply ended = client.Call(before, "Test.Whoami", 1, "whoami", NoParams());
    EXPECT_EQ(ended.status, kNotLoggedIn.httpStatus) << Describe(ended);
}

// Every worker running a job and one job waiting: the queue is full, and a
// further request, as a body or as a form, is told so at once; the jobs
// are answered all the same, and once they are the queue takes requests
// again. With two event loops the bound is the front's, not each loop's:
// their connections come in turn, and each loop has a worker of its own.
TEST_F(DaemonLifecycleTest, FullQueueRefusesFurtherRequestsAndAnswersThoseTaken) {
    constexpr int kSeconds = 2;
    for (const unsigned loops : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(loops) + " event loops");
        Daemon* daemon = StartDaemon(Settings({{"workers", static_cast<int>(loops)},
                                               {"front_threads", static_cast<int>(loops)},
                                               {"queue_limit", 1}}));
        ASSERT_NE(daemon, nullptr);
        HttpClient client(daemon->port);
        const std::string session = client.Login(Alice());
        KeepSecret(session);
        ASSERT_FALSE(session.empty());

        std::vector<RawConnection::Reply> running(loops);
        RawConnection::Reply waiting;
        std::vector<std::thread> jobs;
        for (unsigned i = 0; i < loops; ++i) {
            jobs.emplace_back([&, i] { running[i] = SleepJob(daemon->port, session, kSeconds); });
        }
        const bool hang =
            WaitUntil([&] { return HangingWorkers(*daemon).size() == loops; }, kSettleSeconds);
        jobs.emplace_back([&] { waiting = SleepJob(daemon->port, session, 0); });
        // Time for the last to reach the front's queue; nothing shows it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(hang) << "the first jobs did not start";

        for (int i = 0; i < 2; ++i) {
            const HttpReply posted = client.Call(session, "Test.Whoami", 1, "whoami", NoParams());
            const HttpReply form = client.CallForm(session, "Test.Whoami", 1, "whoami", {});
            for (const HttpReply* refused : {&posted, &form}) {
                EXPECT_EQ(refused->status, kBusy.httpStatus) << Describe(*refused);
                EXPECT_EQ(refused->json, Body(kBusy)) << refused->body;
            }
        }
        EXPECT_EQ(HangingWorkers(*daemon).size(), loops) << "refused only after a job was answered";
        for (std::thread& job : jobs) job.join();
        for (const RawConnection::Reply& reply : running) {
            EXPECT_EQ(reply.status, 200) << Describe(reply);
            EXPECT_EQ(reply.json, Slept(kSeconds)) << reply.body;
        }
        EXPECT_EQ(waiting.status, 200) << Describe(waiting);
        EXPECT_EQ(waiting.json, Slept(0)) << waiting.body;
        const HttpReply later = client.Call(session, "Test.Whoami", 1, "whoami", NoParams());
        EXPECT_EQ(later.status, 200) << Describe(later);
    }
}

// requests_per_worker 1: each request runs in a process that served none
// before it, and each answer is still the asking user's.
TEST_F(DaemonLifecycleTest, OneRequestPerWorkerServesEachInAFreshProcess) {
    constexpr unsigned kWorkers = 2;
    constexpr size_t kRounds = 8;  // of the three users: 24 requests
    Daemon* daemon = StartDaemon(Settings({{"workers", kWorkers}, {"requests_per_worker", 1}}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port, true);
    const TestUser* const users[] = {&Alice(), &Bob(), &Carol()};
    std::map<std::string, std::string> sessions = LogInEachUser(client);
    ASSERT_FALSE(HasFailure());
    std::map<std::string, Json::Value> identity;
    for (const TestUser* user : users) {
        identity[user->name] =
            Oracle(*user, "Test.Whoami", 1, "whoami", NoParams())["data"]["after"];
        ASSERT_EQ(identity[user->name]["euid"], static_cast<int>(user->uid));
    }
    const pid_t front = Front(*daemon);
    std::set<pid_t> servedBy;
    size_t requests = 0;
    for (size_t round = 0; round < kRounds; ++round) {
        for (const TestUser* user : users) {
            SCOPED_TRACE(user->name + " round " + std::to_string(round));
            const HttpReply reply =
                client.Call(sessions[user->name], "Test.Whoami", 1, "whoami", NoParams());
            ++requests;
            EXPECT_EQ(reply.status, 200) << Describe(reply);
            EXPECT_EQ(reply.json["code"], 0) << reply.body;
            EXPECT_EQ(reply.json["data"]["user"], user->name) << reply.body;
            EXPECT_EQ(reply.json["data"]["after"], identity[user->name]) << reply.body;
            EXPECT_EQ(reply.json["data"]["before"]["euid"], 0) << reply.body;
            const pid_t pid = static_cast<pid_t>(reply.json["data"]["pid"].asInt());
            EXPECT_NE(pid, daemon->pid);
            EXPECT_NE(pid, front);
            EXPECT_TRUE(servedBy.insert(pid).second)
                << "worker " << pid << " served a second request";
        }
    }
    EXPECT_EQ(servedBy.size(), requests);
    // The real module too: a history is still what `orva call` answers.
    for (const TestUser* user : users) {
        Json::Value params;
        params["path"] = std::string("/photos") + user->privateFile;
        const Json::Value expected = Oracle(*user, kApi, 1, "history", params);
        const HttpReply reply = client.Call(sessions[user->name], kApi, 1, "history", params);
        EXPECT_EQ(reply.status, 200) << Describe(reply);
        EXPECT_EQ(reply.json, expected) << reply.body;
    }
    // Each recycled worker was replaced, and no more than that.
    EXPECT_TRUE(WaitUntil([&] { return Workers(*daemon).size() == kWorkers; }, kSettleSeconds))
        << Workers(*daemon).size() << " workers";
}

// SIGTERM while a job runs: the job is answered; a new request on a
// kept-alive connection, on a connection that had sent nothing yet, and a
// new connection are refused (1919, or at the TCP level), none is left
// hanging; an idle kept-alive connection is closed; a request whose first
// bytes came before the signal is told 1919; and the daemon exits 0.
TEST_F(DaemonLifecycleTest, AfterSigtermNewRequestsAreRefusedAndTheRunningJobAnswered) {
    constexpr int kSeconds = 3;
    Daemon* daemon = StartDaemon(Settings({{"workers", 1}}));
    ASSERT_NE(daemon, nullptr);
    std::string session;
    {
        HttpClient client(daemon->port);
        session = client.Login(Alice());
        KeepSecret(session);
        ASSERT_FALSE(session.empty());
    }
    RawConnection::Reply job;
    std::thread running([&] { job = SleepJob(daemon->port, session, kSeconds); });
    const bool hangs =
        WaitUntil([&] { return HangingWorkers(*daemon).size() == 1; }, kSettleSeconds);

    // Kept-alive connections that served a request: one to send another
    // after the signal, one to stay idle.
    RawConnection kept(daemon->port);
    RawConnection idle(daemon->port);
    for (RawConnection* connection : {&kept, &idle}) {
        EXPECT_TRUE(connection->Send(
            RequestText("/api/login", LoginBody(Bob().name, Bob().password), "", true)));
        const RawConnection::Reply login = connection->Read(kAnswerSeconds);
        EXPECT_EQ(login.status, 200) << Describe(login);
        KeepSecret(login.json["data"]["session"].asString());
    }
    RawConnection silent(daemon->port);
    // A request of which the head and half the body came before the signal.
    const std::string whole = RequestText("/api", WhoamiBody(), session, true);
    const size_t half = whole.size() - WhoamiBody().size() / 2;
    RawConnection halfway(daemon->port);
    EXPECT_TRUE(halfway.Send(whole.substr(0, half)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(hangs) << "the job did not start";

    ASSERT_EQ(kill(daemon->pid, SIGTERM), 0);
    // The idle one is closed by the front, not left open for its idle limit
    // (which would hold the daemon's exit as long); by then the front has
    // stopped taking connections.
    const RawConnection::Reply ended = idle.Read(kAnswerSeconds);
    EXPECT_EQ(ended.outcome, RawConnection::Outcome::Closed) << Describe(ended);

    // Refused with 1919, or at the TCP level; never left waiting.
    const auto refused = [&](RawConnection& connection) {
        if (!connection.connected()) {
            EXPECT_EQ(connection.connectError(), ECONNREFUSED)
                << std::strerror(connection.connectError());
            return;
        }
        connection.Send(RequestText("/api", WhoamiBody(), session, true));
        const RawConnection::Reply reply = connection.Read(kAnswerSeconds);
        EXPECT_NE(reply.outcome, RawConnection::Outcome::TimedOut) << Describe(reply);
        if (reply.outcome == RawConnection::Outcome::Answered) {
            EXPECT_EQ(reply.status, kShuttingDown.httpStatus) << Describe(reply);
            EXPECT_EQ(reply.json, Body(kShuttingDown)) << reply.body;
        }
    };
    RawConnection fresh(daemon->port);
    for (const auto& [what, connection] :
         {std::pair<const char*, RawConnection*>{"the kept-alive connection", &kept},
          std::pair<const char*, RawConnection*>{"the connection that sent nothing", &silent},
          std::pair<const char*, RawConnection*>{"a new connection", &fresh}}) {
        SCOPED_TRACE(what);
        refused(*connection);
    }
    EXPECT_TRUE(halfway.Send(whole.substr(half)));
    const RawConnection::Reply late = halfway.Read(kAnswerSeconds);
    EXPECT_EQ(late.status, kShuttingDown.httpStatus) << Describe(late);
    EXPECT_EQ(late.json, Body(kShuttingDown)) << late.body;

    running.join();
    EXPECT_EQ(job.status, 200) << Describe(job);
    EXPECT_EQ(job.json, Slept(kSeconds)) << job.body;
    AwaitExit(*daemon);
}

// SIGTERM that comes while connections close still ends the daemon. The
// front's stop walks its connections under connectionsMutex_; a connection
// whose own handlers let go meanwhile (it was closing, or CloseIfIdle's
// handler ran at once on another thread) would then be released by the
// stop itself, under that lock, and its destructor takes the lock again:
// every event-loop thread waits on it for good, the jobs in flight are
// never answered and the daemon never exits. A race, so a few rounds of a
// stop among clients that connect and hang up at once, with several
// event-loop threads; each round bounded.
TEST_F(DaemonLifecycleTest, SigtermWhileConnectionsCloseStillEndsTheDaemon) {
    constexpr int kRounds = 12;
    constexpr int kClients = 4;
    constexpr int kConnections = 100;  // per client and round, at most
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Daemon* daemon = StartDaemon(Settings({{"workers", 1}, {"front_threads", 4}}));
        ASSERT_NE(daemon, nullptr);
        std::atomic<bool> stop{false};
        std::atomic<int> opened{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                for (int n = 0; n < kConnections && !stop; ++n) {
                    if (RawConnection(daemon->port).connected()) ++opened;
                }
            });
        }
        WaitUntil([&] { return opened.load() >= 20; }, kSettleSeconds);
        ASSERT_EQ(kill(daemon->pid, SIGTERM), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        for (std::thread& client : clients) client.join();
        int status = 0;
        const bool exited = WaitUntil(
            [&] { return waitpid(daemon->pid, &status, WNOHANG) == daemon->pid; }, kAnswerSeconds);
        if (exited) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
            AwaitExit(*daemon);  // nothing of its group left, no secret in its log
            continue;
        }
        ADD_FAILURE() << "orva serve did not exit within " << kAnswerSeconds
                      << " s of SIGTERM, after " << opened.load() << " connections";
        ForceEnd(*daemon);
        break;
    }
}

// The front killed: the master cannot serve without it, so it ends with a
// non-zero status, and takes the workers with it. Killed by SIGSYS, as its
// sandbox kills it for a call it does not allow, the log says so.
TEST_F(DaemonLifecycleTest, FrontKilledEndsTheDaemonWithAFailureAndNothingLeft) {
    struct Case {
        int signal;
        const char* logged;  // a line of the daemon's log
    };
    const Case cases[] = {
        {SIGKILL, "orva: the front ended: signal Killed\n"},
        {SIGSYS,
         "orva: the front ended: signal Bad system call (SIGSYS: a system call its sandbox does "
         "not allow; ORVA_SANDBOX_TRAP=1 in the daemon's environment names it)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        Daemon* daemon = StartDaemon(Settings({{"workers", 2}}));
        ASSERT_NE(daemon, nullptr);
        {
            HttpClient client(daemon->port);
            const std::string session = client.Login(Alice());
            KeepSecret(session);
            ASSERT_EQ(client.Call(session, "Test.Whoami", 1, "whoami", NoParams()).status, 200);
        }
        const pid_t front = Front(*daemon);
        ASSERT_GT(front, 0);
        ASSERT_TRUE(WaitUntil([&] { return Workers(*daemon).size() == 2; }, kSettleSeconds));
        ASSERT_EQ(kill(front, c.signal), 0);

        int status = 0;
        const bool exited = WaitUntil(
            [&] { return waitpid(daemon->pid, &status, WNOHANG) == daemon->pid; }, kSettleSeconds);
        EXPECT_TRUE(exited) << "orva serve did not end within " << kSettleSeconds
                            << " s of its front's death";
        if (exited) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0)
                << "wait status " << status << "; stderr:\n"
                << ReadFile(daemon->log);
        }
        EXPECT_NE(ReadFile(daemon->log).find(c.logged), std::string::npos) << ReadFile(daemon->log);
        // Orphans come to this process, the subreaper: reaped here, counted
        // until none of the group is left.
        const bool empty = WaitUntil(
            [&] {
                while (waitpid(-daemon->pid, nullptr, WNOHANG) > 0) {
                }
                return kill(-daemon->pid, 0) != 0 && errno == ESRCH;
            },
            kSettleSeconds);
        EXPECT_TRUE(empty) << "processes of the daemon's group are left";
        ForceEnd(*daemon);
    }
}

// After logins of three users and their requests, a worker started fresh
// holds none of their sessions, passwords or hashes, and the front none of
// the hashes. The front is not checked for sessions or passwords: it
// carried them in the requests it served, and copies stay in heap blocks
// it freed (a connection's buffer, a frame it sent) until the allocator
// hands that memory out again; what is left is the allocator's doing, and
// the front is never given more than its own requests carry.
TEST_F(DaemonLifecycleTest, FreshWorkerAndFrontHoldNoOtherSecrets) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 1}}));
    ASSERT_NE(daemon, nullptr);
    // The fixture's hashes are of a cheaper cost than the daemon keeps: each
    // first login stores the password again. Both hashes are secrets.
    const std::map<std::string, std::string> configured = ConfiguredHashes(*daemon);
    ASSERT_EQ(configured.size(), 3u);
    std::vector<Secret> workerSecrets;
    HttpClient client(daemon->port);
    for (const TestUser* user : {&Alice(), &Bob(), &Carol()}) {
        const std::string session = client.Login(*user);
        KeepSecret(session);
        ASSERT_FALSE(session.empty()) << user->name;
        workerSecrets.push_back({user->name + "'s session", session});
        workerSecrets.push_back({user->name + "'s password", user->password});
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(client.Call(session, "Test.Whoami", 1, "whoami", NoParams()).status, 200);
            Json::Value params;
            params["path"] = "/photos/a.txt";
            ASSERT_EQ(client.Call(session, kApi, 1, "history", params).status, 200);
        }
    }

    std::vector<Secret> hashes;
    for (const auto& hashesNow : {configured, ConfiguredHashes(*daemon)}) {
        for (const auto& [user, hash] : hashesNow) {
            const bool again = std::any_of(hashes.begin(), hashes.end(),
                                           [&](const Secret& known) { return known.text == hash; });
            if (!again) hashes.push_back({user + "'s password hash " + hash.substr(0, 7), hash});
        }
    }
    workerSecrets.insert(workerSecrets.end(), hashes.begin(), hashes.end());

    const std::set<pid_t> served = Workers(*daemon);
    ASSERT_EQ(served.size(), 1u);
    const pid_t old = *served.begin();
    ASSERT_EQ(kill(old, SIGKILL), 0);
    pid_t fresh = -1;
    // Ready once it has loaded the modules: then it has its setup.
    const bool ready = WaitUntil(
        [&] {
            const std::set<pid_t> now = Workers(*daemon);
            if (now.size() != 1 || now.count(old) != 0) return false;
            fresh = *now.begin();
            const std::string maps = ReadFile("/proc/" + std::to_string(fresh) + "/maps");
            return maps.find("Test.whoami") != std::string::npos &&
                   maps.find("Test.hang") != std::string::npos &&
                   maps.find("ORVA.Quillbay.Snapshot") != std::string::npos;
        },
        kSettleSeconds);
    ASSERT_TRUE(ready) << "no worker replaced " << old;

    struct Check {
        const char* what;
        pid_t pid;
        const std::vector<Secret>& secrets;
    };
    const pid_t front = Front(*daemon);
    ASSERT_GT(front, 0);
    // The scan finds them where they are: the master checks passwords with
    // the hashes. A scan that read nothing would pass every check below.
    std::vector<Secret> inUse;
    for (const auto& [user, hash] : ConfiguredHashes(*daemon)) inUse.push_back({user, hash});
    bool masterReadable = false;
    const std::vector<std::string> inMaster = SecretsIn(daemon->pid, inUse, masterReadable);
    ASSERT_TRUE(masterReadable) << "cannot read the master's memory";
    EXPECT_EQ(inMaster.size(), inUse.size()) << ::testing::PrintToString(inMaster);
    for (const Check& check :
         {Check{"the fresh worker", fresh, workerSecrets}, Check{"the front", front, hashes}}) {
        SCOPED_TRACE(check.what);
        bool readable = false;
        size_t scanned = 0;
        const std::vector<std::string> found =
            SecretsIn(check.pid, check.secrets, readable, &scanned);
        // The front is not dumpable: reading it takes CAP_SYS_PTRACE, which
        // a container may withhold from root.
        if (!readable) GTEST_SKIP() << "cannot read the memory of " << check.what;
        EXPECT_GT(scanned, 0u);
        EXPECT_TRUE(found.empty())
            << check.what << " " << check.pid << " holds " << ::testing::PrintToString(found)
            << " (of " << scanned << " bytes read)";
    }

    // The fresh worker serves a new session and still holds none of the
    // others.
    const std::string session = client.Login(Alice());
    KeepSecret(session);
    const HttpReply reply = client.Call(session, "Test.Whoami", 1, "whoami", NoParams());
    EXPECT_EQ(reply.status, 200) << Describe(reply);
    EXPECT_EQ(reply.json["data"]["pid"], fresh) << reply.body;
    bool readable = false;
    const std::vector<std::string> found = SecretsIn(fresh, workerSecrets, readable);
    EXPECT_TRUE(found.empty()) << "after a request, the fresh worker holds "
                               << ::testing::PrintToString(found);
}

// Answers of many megabytes reach the client whole, on a kept-alive
// connection that goes on serving after them.
TEST_F(DaemonLifecycleTest, AnswerOfManyMegabytesArrivesWhole) {
    Daemon* daemon = StartDaemon(Settings({{"workers", 2}}));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port, true);
    const std::string session = client.Login(Alice());
    KeepSecret(session);
    ASSERT_FALSE(session.empty());
    struct Case {
        size_t bytes;
        uint64_t seed;
    };
    for (const Case& c : {Case{8u << 20, 1}, Case{1, 2}, Case{(12u << 20) + 7, 3}}) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        Json::Value params;
        params["bytes"] = static_cast<Json::UInt64>(c.bytes);
        params["seed"] = static_cast<Json::UInt64>(c.seed);
        const HttpReply reply = client.Call(session, "Test.Hang", 1, "fill", params);
        ASSERT_EQ(reply.status, 200) << Describe(reply);
        EXPECT_EQ(reply.Header("content-length"), std::to_string(reply.body.size()));
        EXPECT_EQ(reply.json["code"], 0) << Describe(reply);
        const std::string text = reply.json["data"]["text"].asString();
        EXPECT_EQ(text.size(), c.bytes);
        // Not EXPECT_EQ: a failure would print megabytes.
        EXPECT_TRUE(text == FillText(c.seed, c.bytes)) << "the answer's text differs";
    }
    const HttpReply after = client.Call(session, "Test.Whoami", 1, "whoami", NoParams());
    EXPECT_EQ(after.status, 200) << Describe(after);
    EXPECT_EQ(after.json["data"]["user"], "alice") << after.body;
}

}  // namespace
}  // namespace orva::testing
