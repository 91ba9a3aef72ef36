// HTTPS through the whole daemon, and what it believes of a reverse proxy:
// also behind Debian's nginx set up with docs/daemon.md's recipe as it stands
// there. The clients are Debian's own curl and openssl, as an administrator
// would try them, on a certificate made for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "free_port.h"
#include "run_orva.h"
#include "scratch.h"

namespace orva::testing {
namespace {

CommandResult Shell(const std::string& command) { return RunProgram("/bin/bash", {"-c", command}); }

class TlsTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(scratch_.ok());
        cert_ = scratch_ / "cert.pem";
        key_ = scratch_ / "key.pem";
        ASSERT_NO_FATAL_FAILURE(MakeCertificate("orva-test"));
    }

    // A P-256 key, or an RSA one (the DHE suites need it).
    void MakeCertificate(const std::string& name, bool rsa = false) {
        ASSERT_NO_FATAL_FAILURE(MakeTestCertificate(cert_, key_, name, rsa));
    }

    Json::Value TlsSettings() const {
        Json::Value settings(Json::objectValue);
        settings["tls_certificate"] = cert_;
        settings["tls_private_key"] = key_;
        return settings;
    }

    // curl with the test's certificate as the one authority; headers and
    // body on stdout.
    CommandResult Curl(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-s", "-D", "-", "--max-time", "20", "--cacert", cert_};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram("/usr/bin/curl", all);
    }

    // The subject of the certificate a new connection is shown.
    std::string SubjectSeen(int port) {
        return Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                     " </dev/null 2>/dev/null | openssl x509 -noout -subject")
            .out;
    }

    ScratchDir scratch_;
    std::string cert_;
    std::string key_;
};

TEST_F(TlsTest, ALoginOverTlsGetsASecureCookieAndStrictTransport) {
    Daemon* daemon = StartDaemon(TlsSettings());
    ASSERT_NE(daemon, nullptr);
    const std::string url = "https://127.0.0.1:" + std::to_string(daemon->port);
    const CommandResult login =
        Curl({"-H", "Content-Type: application/json", "-d",
              "{\"user\":\"alice\",\"password\":\"" + Alice().password + "\"}", url + "/api/login"});
    ASSERT_EQ(login.status, 0) << login.err;
    EXPECT_NE(login.out.find("HTTP/1.1 200"), std::string::npos) << login.out;
    EXPECT_NE(login.out.find("; Path=/; Secure\r\n"), std::string::npos) << login.out;
    EXPECT_NE(login.out.find("Strict-Transport-Security: max-age=63072000"), std::string::npos);
    const size_t at = login.out.find("orva_session=");
    ASSERT_NE(at, std::string::npos);
    const std::string session = login.out.substr(at + 13, 32);
    RememberSecret(session);
    const CommandResult call = Curl({"-b", "orva_session=" + session,
                                     url + "/api?api=ORVA.Files&version=1&method=shares"});
    EXPECT_NE(call.out.find("\"name\":\"photos\""), std::string::npos) << call.out;
    StopDaemon(*daemon);
}

TEST_F(TlsTest, PlainHttpAndOldProtocolsAreRefused) {
    Daemon* daemon = StartDaemon(TlsSettings());
    ASSERT_NE(daemon, nullptr);
    const std::string port = std::to_string(daemon->port);
    const CommandResult plain =
        RunProgram("/usr/bin/curl", {"-s", "--max-time", "20", "http://127.0.0.1:" + port + "/"});
    EXPECT_NE(plain.out.find("this port speaks HTTPS"), std::string::npos) << plain.out;
    for (const char* old : {"-tls1", "-tls1_1"}) {
        SCOPED_TRACE(old);
        const CommandResult tried =
            Shell(std::string("openssl s_client -connect 127.0.0.1:") + port + " " + old +
                  " -cipher DEFAULT:@SECLEVEL=0 </dev/null 2>&1");
        EXPECT_NE(tried.out.find("alert protocol version"), std::string::npos) << tried.out;
    }
    const CommandResult current =
        Shell("openssl s_client -connect 127.0.0.1:" + port + " -tls1_2 </dev/null 2>&1");
    EXPECT_NE(current.out.find("Protocol  : TLSv1.2"), std::string::npos) << current.out;
    StopDaemon(*daemon);
}

// Mozilla's "intermediate" settings as openssl's client sees them: its
// groups and no other, the DHE suites with ffdhe2048 (on an RSA
// certificate), and ALPN http/1.1.
TEST_F(TlsTest, ServesMozillasIntermediateGroupsDheSuitesAndAlpn) {
    ASSERT_NO_FATAL_FAILURE(MakeCertificate("orva-test", true));
    Daemon* daemon = StartDaemon(TlsSettings());
    ASSERT_NE(daemon, nullptr);
    struct Case {
        const char* options;  // of openssl s_client
        const char* shown;    // in its output; null: the handshake fails
    };
    const Case cases[] = {
        {"-tls1_3 -groups X25519", "Server Temp Key: X25519"},
        {"-tls1_3 -groups P-256", "Server Temp Key: ECDH, prime256v1"},
        {"-tls1_3 -groups P-384", "Server Temp Key: ECDH, secp384r1"},
        {"-tls1_2 -groups P-256", "Server Temp Key: ECDH, prime256v1"},
        {"-tls1_3 -groups P-521", nullptr},
        {"-tls1_3 -groups X448", nullptr},
        {"-tls1_3 -groups ffdhe2048", nullptr},
        {"-tls1_3 -groups ffdhe3072", nullptr},
        {"-tls1_3 -groups ffdhe8192", nullptr},
        {"-tls1_2 -groups P-521 -cipher ECDHE-RSA-AES128-GCM-SHA256", nullptr},
        {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", "Server Temp Key: DH, 2048 bits"},
        {"-tls1_2 -cipher DHE-RSA-CHACHA20-POLY1305", "Cipher is DHE-RSA-CHACHA20-POLY1305"},
        {"-alpn h2,http/1.1", "ALPN protocol: http/1.1"},
        {"-alpn h2", "No ALPN negotiated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const CommandResult tried = Shell("openssl s_client -connect 127.0.0.1:" +
                                          std::to_string(daemon->port) + " " + c.options +
                                          " </dev/null 2>&1");
        if (c.shown != nullptr) {
            EXPECT_NE(tried.out.find(c.shown), std::string::npos) << tried.out;
        } else {
            EXPECT_NE(tried.out.find("Cipher is (NONE)"), std::string::npos) << tried.out;
        }
    }
    StopDaemon(*daemon);
}

TEST_F(TlsTest, ARenewedCertificateServesNewConnectionsAfterSighup) {
    Daemon* daemon = StartDaemon(TlsSettings());
    ASSERT_NE(daemon, nullptr);
    EXPECT_NE(SubjectSeen(daemon->port).find("CN = orva-test"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(MakeCertificate("orva-renewed"));
    ASSERT_EQ(kill(daemon->pid, SIGHUP), 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return SubjectSeen(daemon->port).find("CN = orva-renewed") != std::string::npos; },
        20));
    StopDaemon(*daemon);
}

// The daemon's fronts: its children that gave up root.
std::vector<pid_t> Fronts(const Daemon& daemon) {
    std::vector<pid_t> fronts;
    for (const pid_t pid : Descendants(daemon.pid)) {
        const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
        const size_t uid = status.find("\nUid:\t");
        if (uid != std::string::npos && status.compare(uid + 6, 2, "0\t") != 0) {
            fronts.push_back(pid);
        }
    }
    return fronts;
}

// TLS turned on, and off again, by a reload: the front that replaces the
// one before speaks what the files now say, on the same port.
TEST_F(TlsTest, AReloadTurnsTlsOnAndOffOnTheSamePort) {
    Daemon* daemon = StartDaemon(Json::Value(Json::objectValue));
    ASSERT_NE(daemon, nullptr);
    EXPECT_EQ(SubjectSeen(daemon->port), "");
    const auto reloadWith = [&](const Json::Value& settings) {
        Json::Value config = ParseJson(ReadFile(daemon->config));
        config.removeMember("tls_certificate");
        config.removeMember("tls_private_key");
        for (const std::string& key : settings.getMemberNames()) config[key] = settings[key];
        ASSERT_TRUE(WriteFile(daemon->config, Compact(config)));
        ASSERT_EQ(chmod(daemon->config.c_str(), 0600), 0);
        const std::vector<pid_t> before = Fronts(*daemon);
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(kill(daemon->pid, SIGHUP), 0);
        // Once the front before is gone, only the new one accepts.
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::vector<pid_t> now = Fronts(*daemon);
                return now.size() == 1 && now[0] != before[0];
            },
            20))
            << ReadFile(daemon->log);
    };
    ASSERT_NO_FATAL_FAILURE(reloadWith(TlsSettings()));
    EXPECT_NE(SubjectSeen(daemon->port).find("CN = orva-test"), std::string::npos);
    const CommandResult https = Curl({"https://127.0.0.1:" + std::to_string(daemon->port) + "/"});
    EXPECT_NE(https.out.find("HTTP/1.1 200"), std::string::npos) << https.out << https.err;
    ASSERT_NO_FATAL_FAILURE(reloadWith(Json::Value(Json::objectValue)));
    EXPECT_EQ(SubjectSeen(daemon->port), "");
    HttpClient plain(daemon->port);
    EXPECT_EQ(plain.Get("/").status, 200);
    StopDaemon(*daemon);
}

TEST_F(TlsTest, AKeyOthersMayReadStopsTheStartAndSaysHowToMendIt) {
    ASSERT_EQ(chmod(key_.c_str(), 0644), 0);
    const std::string config = scratch_ / "daemon.json";
    WriteDaemonConfig(config, TlsSettings());
    const CommandResult started =
        RunProgram("/usr/bin/timeout", {"20", ORVA_BINARY, "serve", "--config", config});
    EXPECT_EQ(started.status, 1) << started.err;
    EXPECT_NE(started.err.find("the private key is readable by others; chmod o-r " + key_),
              std::string::npos)
        << started.err;
}

// From a trusted proxy (127.0.0.2 here) the forwarded client and scheme
// are believed: in the access line and in the cookie's Secure flag. Of
// X-Forwarded-For only the last address counts, also across lines (a proxy
// may add its own line after the client's); Forwarded, which a proxy
// setting X-Forwarded-For passes on from the client, is not read. From any
// other peer the same headers change nothing.
TEST_F(TlsTest, ForwardedHeadersAreBelievedOnlyFromATrustedProxy) {
    Json::Value settings(Json::objectValue);
    settings["trusted_proxies"].append("127.0.0.2");
    Daemon* daemon = StartDaemon(settings);
    ASSERT_NE(daemon, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(daemon->port) + "/api/login";
    const std::string body = "{\"user\":\"alice\",\"password\":\"" + Alice().password + "\"}";
    struct Case {
        const char* from;
        std::vector<std::string> headers;
        const char* client;  // in the access line
        bool secure;         // the cookie's flag
    };
    const Case cases[] = {
        {"127.0.0.2",
         {"X-Forwarded-For: 198.51.100.7", "X-Forwarded-Proto: https"},
         "198.51.100.7",
         true},
        {"127.0.0.2", {"X-Forwarded-For: 192.0.2.1, 198.51.100.8"}, "198.51.100.8", false},
        {"127.0.0.2",
         {"X-Forwarded-For: 192.0.2.2", "X-Forwarded-For: 198.51.100.9"},
         "198.51.100.9",
         false},
        {"127.0.0.2",
         {"Forwarded: for=192.0.2.3;proto=https", "X-Forwarded-For: 198.51.100.10"},
         "198.51.100.10",
         false},
        {"127.0.0.2", {"Forwarded: for=192.0.2.4;proto=https"}, "127.0.0.2", false},
        {"127.0.0.1",
         {"X-Forwarded-For: 192.0.2.5", "X-Forwarded-Proto: https"},
         "127.0.0.1",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.front());
        std::vector<std::string> args = {"-s", "-D", "-", "--max-time", "20", "--interface", c.from};
        for (const std::string& header : c.headers) args.insert(args.end(), {"-H", header});
        args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body, url});
        const CommandResult login = RunProgram("/usr/bin/curl", args);
        EXPECT_NE(login.out.find("HTTP/1.1 200"), std::string::npos) << login.out;
        const size_t at = login.out.find("orva_session=");
        if (at != std::string::npos) RememberSecret(login.out.substr(at + 13, 32));
        EXPECT_EQ(login.out.find("; Path=/; Secure\r\n") != std::string::npos, c.secure)
            << login.out;
        const std::vector<std::string> lines = AccessLines(*daemon);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(
            lines.back().find(std::string("client=") + c.client + " user=\"alice\" login code=0"),
            std::string::npos)
            << lines.back();
    }
    const std::string log = ReadFile(daemon->log);
    EXPECT_EQ(log.find("192.0.2."), std::string::npos) << log;
    StopDaemon(*daemon);
}

// docs/daemon.md's fenced block in `language` that holds `holding`; ""
// (and a failure) unless exactly one does.
std::string DocBlock(const std::string& language, const std::string& holding) {
    const std::string readme = ReadFile(DAEMON_DOC_PATH);
    const std::string fence = "```" + language + "\n";
    std::vector<std::string> found;
    for (size_t at = readme.find(fence); at != std::string::npos; at = readme.find(fence, at)) {
        at += fence.size();
        const size_t end = readme.find("```", at);
        if (end == std::string::npos) break;
        const std::string block = readme.substr(at, end - at);
        if (block.find(holding) != std::string::npos) found.push_back(block);
    }
    EXPECT_EQ(found.size(), 1u) << "docs/daemon.md's " << language << " blocks holding " << holding;
    return found.size() == 1 ? found.front() : "";
}

// The one match of `pattern` in `text` replaced; false, with a failure that
// shows the text, when there is not exactly one (a recipe this test can no
// longer place).
bool ReplaceOnce(std::string& text, const std::string& pattern, const std::string& replacement) {
    const std::regex re(pattern);
    const auto matches =
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
    EXPECT_EQ(matches, 1) << pattern << " in the recipe:\n" << text;
    text = std::regex_replace(text, re, replacement);
    return matches == 1;
}

// Debian's nginx on a configuration of its own, one process (no master and
// workers), its pid file, logs and temporary files in `dir`. Killed when
// this goes out of scope, and by the kernel if the test itself dies.
class Nginx {
public:
    Nginx(const std::string& dir, const std::string& server) : dir_(dir) {
        const std::string conf = dir + "/nginx.conf";
        std::string text = "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\n" +
                           "error_log " + dir + "/error.log;\nevents {}\nhttp {\n" + "access_log " +
                           dir + "/access.log;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            text += std::string(temp) + "_temp_path " + dir + "/" + temp + ";\n";
        }
        text += server + "}\n";
        EXPECT_TRUE(WriteFile(conf, text));
        // Made before fork(): the child only calls execv.
        std::vector<std::string> args = {"nginx", "-p", dir + "/",         "-c",
                                         conf,    "-e", dir + "/error.log"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(126);
            execv("/usr/sbin/nginx", argv.data());
            _exit(127);
        }
        EXPECT_GT(pid_, 0);
    }
    ~Nginx() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Whether it answers on `url` before long; a failure with its error log
    // when not.
    bool Answers(const std::string& url) {
        const bool up = WaitUntil(
            [&] {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
                return pid_ <= 0 || RunProgram("/usr/bin/curl", {"-s", "-k", "-o", "/dev/null",
                                                                 "--max-time", "5", url})
                                            .status == 0;
            },
            20);
        const bool answers = up && pid_ > 0;
        EXPECT_TRUE(answers) << "nginx does not answer; its error log:\n"
                             << ReadFile(dir_ + "/error.log");
        return answers;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

// docs/daemon.md's nginx recipe in front of the daemon with its
// trusted_proxies, on a port that is not 443: over TLS as the recipe is,
// on a certificate made for the test, and over plain HTTP with its TLS
// lines left out. A browser's login and call go through (its Origin names
// the port); a client's own Forwarded and X-Forwarded-For change neither
// the address the access lines name (the one nginx saw) nor the throttle,
// which counts its wrong passwords as from that one address.
TEST_F(TlsTest, DocumentedNginxRecipeNamesTheRealClientAndLetsTheBrowserIn) {
    const std::string recipe = DocBlock("nginx", "proxy_pass");
    const Json::Value daemonKeys = ParseJson("{" + DocBlock("json", "trusted_proxies") + "}");
    ASSERT_FALSE(HasFailure());
    Json::Value settings(Json::objectValue);
    settings["trusted_proxies"] = daemonKeys["trusted_proxies"];
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "over TLS" : "over plain HTTP");
        Daemon* daemon = StartDaemon(settings);
        ASSERT_NE(daemon, nullptr);
        const int port = FreePort();
        ASSERT_GT(port, 0);
        ASSERT_NE(port, 443);
        const std::string listen = "127.0.0.1:" + std::to_string(port);
        std::string server = recipe;
        ASSERT_TRUE(ReplaceOnce(server, R"(listen\s+\S+\s+ssl;)",
                                "listen " + listen + (tls ? " ssl;" : ";")));
        ASSERT_TRUE(ReplaceOnce(server, R"(ssl_certificate\s+[^;]*;)",
                                tls ? "ssl_certificate " + cert_ + ";" : ""));
        ASSERT_TRUE(ReplaceOnce(server, R"(ssl_certificate_key\s+[^;]*;)",
                                tls ? "ssl_certificate_key " + key_ + ";" : ""));
        ASSERT_TRUE(
            ReplaceOnce(server, R"(proxy_pass\s+http://127\.0\.0\.1:\d+;)",
                        "proxy_pass http://127.0.0.1:" + std::to_string(daemon->port) + ";"));
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        Nginx nginx(dir.path(), server);
        const std::string origin = (tls ? "https://" : "http://") + listen;
        ASSERT_TRUE(nginx.Answers(origin + "/"));
        const size_t probes = AccessLines(*daemon).size();

        const auto post = [&](const std::string& path, const std::string& body,
                              std::vector<std::string> headers) {
            headers.push_back("Content-Type: application/json");
            std::vector<std::string> args;
            for (const std::string& header : headers) args.insert(args.end(), {"-H", header});
            args.insert(args.end(), {"-d", body, origin + path});
            return Curl(args);
        };
        // As a browser's page posts: its Origin, same-origin fetch metadata.
        const std::vector<std::string> browser = {"Origin: " + origin,
                                                  "Sec-Fetch-Site: same-origin"};
        const CommandResult login =
            post("/api/login", "{\"user\":\"alice\",\"password\":\"" + Alice().password + "\"}",
                 browser);
        ASSERT_NE(login.out.find("HTTP/1.1 200"), std::string::npos) << login.out;
        const size_t at = login.out.find("orva_session=");
        ASSERT_NE(at, std::string::npos) << login.out;
        const std::string session = login.out.substr(at + 13, 32);
        RememberSecret(session);
        EXPECT_EQ(login.out.find("; Path=/; Secure\r\n") != std::string::npos, tls) << login.out;
        std::vector<std::string> withCookie = browser;
        withCookie.push_back("Cookie: orva_session=" + session);
        const CommandResult call =
            post("/api", R"({"api":"ORVA.Files","version":1,"method":"shares"})", withCookie);
        EXPECT_NE(call.out.find("\"name\":\"photos\""), std::string::npos) << call.out;

        // As a guessing script posts: no Origin, a new address each time.
        bool throttled = false;
        for (int i = 1; i <= 8; ++i) {
            const std::string forged = "10.77.0." + std::to_string(i);
            const CommandResult guess =
                post("/api/login", R"({"user":"alice","password":"wrong"})",
                     {"Forwarded: for=" + forged, "X-Forwarded-For: " + forged});
            EXPECT_TRUE(guess.out.find("HTTP/1.1 401") == 0 || guess.out.find("HTTP/1.1 429") == 0)
                << guess.out;
            throttled = throttled || guess.out.find("HTTP/1.1 429") == 0;
        }
        EXPECT_TRUE(throttled) << "eight wrong passwords, never a 429";
        const std::vector<std::string> lines = AccessLines(*daemon);
        ASSERT_EQ(lines.size(), probes + 10);
        for (const std::string& line : lines) {
            EXPECT_NE(line.find(" client=127.0.0.1 "), std::string::npos) << line;
        }
        EXPECT_NE(lines[probes].find("client=127.0.0.1 user=\"alice\" login code=0"),
                  std::string::npos)
            << lines[probes];
        StopDaemon(*daemon);
    }
}

}  // namespace
}  // namespace orva::testing
