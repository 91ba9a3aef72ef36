// What the front makes of a request's head, without a socket: the
// screening every request passes, who sent it, and the route it takes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/front_route.h"
#include "server/refusals.h"
#include "server/web_files.h"

namespace orva {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The given fields replace whatever HeadOf set, so a case sees just the headers it lists, in that
// order.
RequestHead Head(const std::string& method, const std::string& target, Fields fields = {}) {
    RequestHead head = HeadOf(method, target);
    head.fields = std::move(fields);
    return head;
}

// Content-Length tells Route that a body is there: a POST to /api without it is refused below. The
// figure is not compared with the body, so 2 also goes with longer ones. Cases that need the
// content type alone take kJson[0].
const Fields kJson = {{"Content-Type", "application/json"}, {"Content-Length", "2"}};

TEST(FrontRouteTest, ScreenRefusesWhatNoRouteMaySee) {
    const struct {
        RequestHead head;
        bool secure;
        int code;  // 0: passes
        const char* reason;
        bool close;
    } cases[] = {
        {Head("GET", "/" + std::string(kMaxLine, 'a')), false, kTooLarge.code, "", true},
        {Head("GET", "/", {{"X-Long", std::string(kMaxLine, 'a')}}), false, kMalformedRequest.code,
         "a header line is too long", true},
        {Head("GET", "/", Fields(3, {"X-Some", std::string(kMaxLine - 20, 'a')})), false,
         kMalformedRequest.code, "the request's head is too large", true},
        {Head("POST", "/api", {{"Transfer-Encoding", "gzip"}}), false, kMalformedRequest.code,
         "the transfer coding is not chunked", true},
        {Head("POST", "/api", {{"Transfer-Encoding", "Chunked"}, kJson[0]}), false, 0, "", false},
        {Head("GET", "/api?api=A", {{"Sec-Fetch-Site", "cross-site"}}), false, kCrossSite.code, "",
         false},
        // The page itself may be opened from another site's link.
        {Head("GET", "/", {{"Sec-Fetch-Site", "cross-site"}}), false, 0, "", false},
        {Head("POST", "/api", {{"Host", "h:1"}, {"Origin", "http://other:1"}, kJson[0]}), false,
         kCrossSite.code, "", false},
        {Head("POST", "/api", {{"Host", "h:1"}, {"Origin", "http://h:1"}, kJson[0]}), false, 0, "",
         false},
        {Head("POST", "/api", {{"Host", "h:1"}, {"Origin", "http://h:1"}, kJson[0]}), true,
         kCrossSite.code, "", false},
        {Head("POST", "/api", {{"Host", "h:1"}, {"Origin", "https://h:1"}, kJson[0]}), true, 0, "",
         false},
        {Head("POST", "/api", {{"Content-Type", "text/plain"}}), false, kMalformedRequest.code,
         "a POST must carry application/json", false},
        {Head("POST", "/api", {{"content-type", "Application/JSON ; charset=utf-8"}}), false, 0, "",
         false},
        {Head("GET", "/api?api=A&version=1&method=m"), false, 0, "", false},
    };
    for (const auto& c : cases) {
        const std::optional<Refused> refused = Screen(c.head, c.secure);
        // The target is cut to 40 characters because the first case's is longer than kMaxLine and
        // would flood a failure message.
        const std::string what = c.head.method + " " + c.head.target.substr(0, 40);
        if (c.code == 0) {
            // The streamed text is evaluated only when the check fails, so the reason is read only
            // when there is a refusal to read it from.
            EXPECT_FALSE(refused) << what << ": " << refused->reason;
            continue;
        }
        // An ASSERT, since the lines below dereference the refusal.
        ASSERT_TRUE(refused) << what;
        EXPECT_EQ(refused->refusal.code, c.code) << what;
        EXPECT_EQ(refused->reason, c.reason) << what;
        EXPECT_EQ(refused->close, c.close) << what;
    }
}

TEST(FrontRouteTest, OnlyATrustedProxyNamesTheClient) {
    const Fields forwarded = {{"X-Forwarded-For", "10.0.0.9, 10.0.0.7"},
                              {"X-Forwarded-Proto", "https"}};
    // Without trust both headers are ignored and the address is the connection's own. The request
    // counts as secure if the connection is TLS, or if a trusted proxy says https; the third row
    // shows that TLS is enough without the proxy.
    const struct {
        bool tls;
        bool trusted;
        const char* address;
        bool secure;
    } cases[] = {
        {false, false, "127.0.0.1", false},
        {false, true, "10.0.0.7", true},
        {true, false, "127.0.0.1", true},
        {true, true, "10.0.0.7", true},
    };
    for (const auto& c : cases) {
        const RequestClient client =
            ClientOf(Head("GET", "/", forwarded), "127.0.0.1", c.tls, c.trusted);
        EXPECT_EQ(client.address, c.address) << c.tls << c.trusted;
        EXPECT_EQ(client.secure, c.secure) << c.tls << c.trusted;
    }
}

// What a trusted proxy writes for a client that is not plain IPv4 (one
// that came over IPv6, or a word the proxy has for none) names that client
// or nobody, never the proxy itself: the proxy's address may be one that
// metrics_addresses lists, and would put every such client in one login
// throttle.
TEST(FrontRouteTest, ATrustedProxysWordForAClientNeverNamesTheProxy) {
    const struct {
        const char* forwardedFor;
        const char* address;
    } cases[] = {
        {"10.0.0.7:4711", "10.0.0.7"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:DB8:0::1", "2001:db8::1"},
        {"[2001:db8::1]:4711", "2001:db8::1"},
        {"192.0.2.1, 2001:db8::2", "2001:db8::2"},
        {"2001:db8::3, 127.0.0.1", "127.0.0.1"},
        {"unknown", "unknown"},
        {"127.0.0.1 x", "unknown"},
        {"[2001:db8::1", "unknown"},
        {"10.0.0.7, ", "unknown"},
    };
    for (const auto& c : cases) {
        const RequestClient client =
            ClientOf(Head("GET", "/metrics", {{"X-Forwarded-For", c.forwardedFor}}), "127.0.0.1",
                     false, true);
        EXPECT_EQ(client.address, c.address) << c.forwardedFor;
    }
}

TEST(FrontRouteTest, EachRequestGoesWhereItsMethodAndPathSay) {
    using Kind = Routed::Kind;
    const Fields cookie = {{"Cookie", "a=b; orva_session=S1"}};
    // A copy, as kJson is shared and const; it adds the session cookie to the JSON fields.
    Fields jsonCookie = kJson;
    jsonCookie.push_back(cookie[0]);
    // A GET or HEAD for an unknown path is NotFound, but another method there, or a wrong method
    // on a known route, is Refused. HEAD works for a download and not for /metrics. Logout needs
    // no body, whereas a call to /api does. A user name of 201 letters is already too long.
    const struct {
        RequestHead head;
        std::string body;
        Kind kind;
        const char* reason;  // for a refusal
    } cases[] = {
        {Head("GET", "/api/download?path=%2Fp%2Fa%20b&inline=1", cookie), "", Kind::Download, ""},
        {Head("HEAD", "/api/download?path=/p/a"), "", Kind::Download, ""},
        {Head("GET", "/api/download?other=1"), "", Kind::Refused,
         "a download takes path and inline=1 only"},
        {Head("POST", "/api/logout", cookie), "", Kind::Logout, ""},
        {Head("POST", "/api", {{"Content-Type", "application/json"}}), "", Kind::Refused,
         "the request has no body"},
        {Head("POST", "/api/login", kJson), R"({"user":"alice","password":"pw"})", Kind::Login, ""},
        {Head("POST", "/api/login", kJson),
         R"({"user":")" + std::string(201, 'a') + R"(","password":"pw"})", Kind::Refused,
         "the user name is too long"},
        {Head("POST", "/api", jsonCookie), R"({"api":"A","version":2,"method":"m"})", Kind::Job,
         ""},
        {Head("GET", "/api?api=A&version=2&method=m&path=%2Fx", cookie), "", Kind::Job, ""},
        {Head("GET", "/favicon.ico"), "", Kind::NotFound, ""},
        {Head("HEAD", "/old.js"), "", Kind::NotFound, ""},
        {Head("DELETE", "/api"), "", Kind::Refused, "no such route or method"},
        {Head("POST", "/elsewhere", kJson), "{}", Kind::Refused, "no such route or method"},
        {Head("GET", "/api/login"), "", Kind::Refused, "no such route or method"},
        {Head("GET", "/metrics", cookie), "", Kind::Metrics, ""},
        {Head("HEAD", "/metrics"), "", Kind::Refused, "no such route or method"},
        {Head("POST", "/metrics", kJson), "{}", Kind::Refused, "no such route or method"},
    };
    // With no web files to serve, /favicon.ico and /old.js match nothing and end as NotFound.
    const WebFiles none;
    for (const auto& c : cases) {
        const std::string what = c.head.method + " " + c.head.target;
        const Routed routed = Route(c.head, c.body, none, "10.0.0.1");
        // This has to stop the test on a mismatch, because the refusal is dereferenced below.
        ASSERT_EQ(routed.kind, c.kind) << what;
        if (c.kind == Kind::Refused) {
            EXPECT_EQ(routed.refused->refusal.code, kMalformedRequest.code) << what;
            // The reason is searched for the expected words, not compared whole, so it may say
            // more than the table does.
            EXPECT_NE(routed.refused->reason.find(c.reason), std::string::npos)
                << what << ": " << routed.refused->reason;
        }
    }
}

TEST(FrontRouteTest, ARouteCarriesWhatTheRequestSaid) {
    const Fields cookie = {{"Cookie", "a=b; orva_session=S1"}, {"Range", "bytes=0-1"}};
    // The path travels in two forms. From %2Fp%2Fa%20b the download gets the decoded "/p/a b",
    // while the job's epath is "/p/a%20b", with plain slashes and the space still encoded. viaGet
    // is true for HEAD too, so download.head is what tells the two methods apart.
    const Routed download = Route(Head("HEAD", "/api/download?path=%2Fp%2Fa%20b&inline=1", cookie),
                                  "", WebFiles(), "10.0.0.1");
    EXPECT_EQ(download.job.api, "ORVA.Files");
    EXPECT_EQ(download.job.method, "download");
    EXPECT_EQ(download.job.session, "S1");
    EXPECT_EQ(download.job.client, "10.0.0.1");
    EXPECT_TRUE(download.job.viaGet);
    EXPECT_EQ(download.job.params["epath"], "/p/a%20b");
    EXPECT_EQ(download.job.params["inline"], "1");
    EXPECT_EQ(download.download.path, "/p/a b");
    EXPECT_EQ(download.download.range, "bytes=0-1");
    EXPECT_TRUE(download.download.head);

    const Routed get =
        Route(Head("GET", "/api?api=A&version=2&method=m&path=%2Fx", cookie), "", WebFiles(), "c");
    EXPECT_EQ(get.job.api, "A");
    EXPECT_EQ(get.job.version, 2);
    EXPECT_EQ(get.job.params["path"], "/x");
    EXPECT_TRUE(get.job.viaGet);

    // There is no Content-Type here and Route does not mind: the test of Screen above is where a
    // POST without application/json is refused.
    const Routed login =
        Route(Head("POST", "/api/login", {{"Content-Length", "9"}, {"Cookie", "orva_known=K1"}}),
              R"({"user":"alice","password":"pw"})", WebFiles(), "c");
    EXPECT_EQ(login.login.user, "alice");
    EXPECT_EQ(login.login.password, "pw");
    EXPECT_EQ(login.login.client, "c");

    // A metrics request becomes a job with a flag set, and it carries both the session and the
    // client's address.
    const Routed metrics = Route(Head("GET", "/metrics", cookie), "", WebFiles(), "10.0.0.2");
    EXPECT_TRUE(metrics.job.metrics);
    EXPECT_EQ(metrics.job.session, "S1");
    EXPECT_EQ(metrics.job.client, "10.0.0.2");
}

}  // namespace
}  // namespace orva
