// What a login leaves in the daemon's memory: after each login, good or
// not, over plain HTTP and over TLS, the master's, the front's and the
// workers' memory is read as root reads it (/proc/PID/maps and mem) and
// must hold no copy of the password; the front's and the workers' none of
// the user's hash either (the master keeps the hashes, by design).
#include <crypt.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "run_orva.h"
#include "scratch.h"

namespace orva::testing {
namespace {

constexpr uint64_t kLargestRegion = 1ULL << 32;
constexpr uint64_t kPiece = 64ULL << 20;

// The role a daemon process was started in: "master" for `orva serve`
// itself, else the word after --child ("front", "worker", "pam").
std::string Role(pid_t pid, pid_t master) {
    if (pid == master) return "master";
    const std::string line = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    std::stringstream split(line);
    for (std::string word; std::getline(split, word, '\0');) words.push_back(word);
    return words.size() >= 3 && words[1] == "--child" ? words[2] : "";
}

// Where in `pid`'s memory `needle` is: the region's line in maps, the
// address and the bytes around it (what holds the copy); "" when nowhere.
// Read: every readable private region a process writes (the heap, the
// stacks, anonymous maps, a file's written data pages); not a file's
// text, nor the kernel's [vvar] and [vdso].
std::string FindInMemory(pid_t pid, const std::string& needle) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return "";
    std::string found;
    for (std::string line; found.empty() && std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        const bool anonymous = path.empty() || path == "[heap]" || path.rfind("[stack", 0) == 0 ||
                               path.rfind("[anon", 0) == 0;
        if (perms.size() < 4 || perms[0] != 'r' || perms[3] != 'p') continue;
        if (!anonymous && (perms[1] != 'w' || path[0] == '[')) continue;
        const size_t dash = range.find('-');
        const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // The sanitizer's shadow maps reserve terabytes no process fills.
        if (end - start > kLargestRegion) continue;
        // In pieces that overlap by the needle's length, so that no copy
        // is missed at a piece's edge.
        for (uint64_t from = start; found.empty() && from < end; from += kPiece) {
            const uint64_t to = std::min<uint64_t>(end, from + kPiece + needle.size());
            std::string bytes(to - from, '\0');
            const ssize_t got = pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from));
            if (got <= 0) break;
            bytes.resize(static_cast<size_t>(got));
            const size_t at = bytes.find(needle);
            if (at == std::string::npos) continue;
            std::ostringstream said;
            said << line << " at 0x" << std::hex << from + at << ": ";
            const size_t before = at < 48 ? 0 : at - 48;
            for (const char c : bytes.substr(before, needle.size() + 96)) {
                said << (c >= 0x20 && c < 0x7f ? c : '.');
            }
            found = said.str();
        }
    }
    close(mem);
    return found;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// One HTTPS connection to the daemon, kept alive between requests, that
// trusts the test's certificate.
class TlsConnection {
public:
    TlsConnection(int port, const std::string& certificate) {
        context_.load_verify_file(certificate);
        context_.set_verify_mode(asio::ssl::verify_peer);
        beast::get_lowest_layer(stream_).connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, failed_);
        if (!failed_) stream_.handshake(asio::ssl::stream_base::client, failed_);
    }

    // The answer's status, or 0 with `error()` set.
    int Post(const std::string& target, const std::string& body) {
        http::request<http::string_body> request{http::verb::post, target, 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::content_type, "application/json");
        request.keep_alive(true);
        request.body() = body;
        request.prepare_payload();
        if (!failed_) http::write(stream_, request, failed_);
        http::response<http::string_body> response;
        if (!failed_) http::read(stream_, buffer_, response, failed_);
        return failed_ ? 0 : static_cast<int>(response.result_int());
    }
    std::string error() const { return failed_.message(); }

private:
    asio::io_context io_;
    asio::ssl::context context_{asio::ssl::context::tls_client};
    beast::ssl_stream<beast::tcp_stream> stream_{io_, context_};
    beast::flat_buffer buffer_;
    boost::system::error_code failed_;
};

class SecretsInMemoryTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(scratch_.ok());
        cert_ = scratch_ / "cert.pem";
        key_ = scratch_ / "key.pem";
        ASSERT_NO_FATAL_FAILURE(MakeTestCertificate(cert_, key_, "orva-test"));
    }

    // Each daemon process but PAM's (none here) is read for each secret:
    // the master for `password`, the front and the workers for it and
    // `hash` as well.
    void ExpectNowhere(const Daemon& daemon, const std::string& password,
                       const std::string& hash) {
        std::vector<pid_t> processes = Descendants(daemon.pid);
        processes.push_back(daemon.pid);
        bool front = false;
        for (const pid_t pid : processes) {
            const std::string role = Role(pid, daemon.pid);
            if (role == "front") front = true;
            std::vector<std::string> secrets = {password};
            if (role == "front" || role == "worker") secrets.push_back(hash);
            for (const std::string& secret : secrets) {
                const std::string where = FindInMemory(pid, secret);
                EXPECT_EQ(where, "") << "the " << role << " (pid " << pid << ") holds "
                                     << (secret == hash ? "the hash" : "the password")
                                     << " in " << where;
            }
        }
        EXPECT_TRUE(front) << "no front among the daemon's processes";
    }

    ScratchDir scratch_;
    std::string cert_;
    std::string key_;
};

// A long password lives on the heap, a short one inside the string that
// holds it: both kinds of copy must go. A wrong password is a secret too
// (a typo of the right one, or another account's).
TEST_F(SecretsInMemoryTest, NoProcessKeepsThePasswordOfALogin) {
    const std::string longPassword = "bob-Long-Passphrase-of-forty-two-bytes-42";
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$y$", 1, nullptr, 0, salt, sizeof salt), nullptr);
    crypt_data work{};
    const std::string longHash = crypt_rn(longPassword.c_str(), salt, &work, sizeof work);
    RememberSecret(longPassword);
    RememberSecret(longHash);

    struct Login {
        const char* user;
        std::string password;
        int status;
    };
    const std::vector<Login> logins = {
        {"alice", "alice-Pw-27182", 401},
        {"alice", Alice().password, 200},
        {"bob", "bob-Wrong-Passphrase-of-forty-two-bytes-4", 401},
        {"bob", longPassword, 200},
    };
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "over TLS" : "over plain HTTP");
        Json::Value settings(Json::objectValue);
        settings["workers"] = 2;
        if (tls) {
            settings["tls_certificate"] = cert_;
            settings["tls_private_key"] = key_;
        }
        // Bob's password made long, in the configuration the daemon reads.
        const std::string written = scratch_ / "written.json";
        WriteDaemonConfig(written, settings);
        Json::Value users = ParseJson(ReadFile(written))["users"];
        std::string aliceHash;
        for (Json::Value& user : users) {
            if (user["name"] == "bob") user["password_hash"] = longHash;
            if (user["name"] == "alice") aliceHash = user["password_hash"].asString();
        }
        settings["users"] = users;
        Daemon* daemon = StartDaemon(settings);
        ASSERT_NE(daemon, nullptr);
        // One connection for every login, open while the memory is read:
        // what it read through, and what TLS deciphered, is still held.
        HttpClient plain(daemon->port, true);
        std::unique_ptr<TlsConnection> secure;
        if (tls) secure = std::make_unique<TlsConnection>(daemon->port, cert_);
        for (const Login& login : logins) {
            SCOPED_TRACE(std::string(login.user) + " answered " + std::to_string(login.status));
            Json::Value body;
            body["user"] = login.user;
            body["password"] = login.password;
            if (tls) {
                ASSERT_EQ(secure->Post("/api/login", Compact(body)), login.status)
                    << secure->error();
            } else {
                const HttpReply reply = plain.Post("/api/login", Compact(body));
                ASSERT_EQ(reply.status, login.status) << reply.error;
            }
            ExpectNowhere(*daemon, login.password,
                          std::string(login.user) == "bob" ? longHash : aliceHash);
        }
        secure.reset();
        StopDaemon(*daemon);
    }
}

}  // namespace
}  // namespace orva::testing
