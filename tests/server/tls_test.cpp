// HTTPS through the whole daemon, and what it believes of a reverse proxy.
// The clients are Debian's own curl and openssl, as an administrator would
// try them, on a certificate made for the test.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "daemon_fixture.h"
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
// are believed: in the access line and in the cookie's Secure flag. From
// any other peer the same headers change nothing.
TEST_F(TlsTest, ForwardedHeadersAreBelievedOnlyFromATrustedProxy) {
    Json::Value settings(Json::objectValue);
    settings["trusted_proxies"].append("127.0.0.2");
    Daemon* daemon = StartDaemon(settings);
    ASSERT_NE(daemon, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(daemon->port) + "/api/login";
    const std::string body = "{\"user\":\"alice\",\"password\":\"" + Alice().password + "\"}";
    const auto login = [&](const std::string& from, const std::string& client) {
        return RunProgram("/usr/bin/curl",
                          {"-s", "-D", "-", "--max-time", "20", "--interface", from, "-H",
                           "Content-Type: application/json", "-H", "X-Forwarded-For: " + client,
                           "-H", "X-Forwarded-Proto: https", "-d", body, url});
    };
    const CommandResult proxied = login("127.0.0.2", "198.51.100.7");
    const CommandResult direct = login("127.0.0.1", "203.0.113.9");
    EXPECT_NE(proxied.out.find("; Path=/; Secure\r\n"), std::string::npos) << proxied.out;
    EXPECT_EQ(direct.out.find("Secure"), std::string::npos) << direct.out;
    for (const std::string* out : {&proxied.out, &direct.out}) {
        const size_t at = out->find("orva_session=");
        if (at != std::string::npos) RememberSecret(out->substr(at + 13, 32));
    }
    const std::string log = ReadFile(daemon->log);
    EXPECT_NE(log.find("client=198.51.100.7 user=\"alice\" login code=0"), std::string::npos) << log;
    EXPECT_NE(log.find("client=127.0.0.1 user=\"alice\" login code=0"), std::string::npos) << log;
    EXPECT_EQ(log.find("203.0.113.9"), std::string::npos) << log;
    StopDaemon(*daemon);
}

}  // namespace
}  // namespace orva::testing
