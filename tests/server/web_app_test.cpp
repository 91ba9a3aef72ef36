// `orva serve` serving the web application: the build's www folder by
// default, or www_dir, each file with its type, entity tag and the headers
// that keep a browser from running anything else; HEAD and If-None-Match.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "scratch.h"

namespace orva::testing {
namespace {

constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void ExpectServed(const HttpReply& reply, const std::string& body, const std::string& type,
                  const std::string& what) {
    ASSERT_TRUE(reply.answered) << what << ": " << reply.error;
    EXPECT_EQ(reply.status, 200) << what;
    EXPECT_EQ(reply.body, body) << what;
    EXPECT_EQ(reply.Header("content-type"), type) << what;
    EXPECT_EQ(reply.Header("cache-control"), "no-cache") << what;
    EXPECT_EQ(reply.HeaderCount("cache-control"), 1u) << what;
    EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(reply.Header("content-security-policy"), kPolicy) << what;
    EXPECT_FALSE(reply.Header("etag").empty()) << what;
    EXPECT_TRUE(IsDateOfNow(reply.Header("date"))) << what << ": " << reply.Header("date");
}

TEST_F(DaemonTest, ServesTheBuiltWebApplicationWithItsHeaders) {
    Daemon* daemon = StartDaemon(Json::Value(Json::objectValue));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port, true);

    const std::string index = ReadFile(std::string(WWW_DIR) + "/index.html");
    const std::string script = ReadFile(std::string(WWW_DIR) + "/app.js");
    ASSERT_FALSE(index.empty());
    ASSERT_FALSE(script.empty());
    const HttpReply page = client.Get("/");
    ExpectServed(page, index, "text/html; charset=utf-8", "/");
    ExpectServed(client.Get("/index.html"), index, "text/html; charset=utf-8", "/index.html");
    const HttpReply app = client.Get("/app.js");
    ExpectServed(app, script, "text/javascript; charset=utf-8", "/app.js");
    EXPECT_NE(app.Header("etag"), page.Header("etag"));

    // HEAD: the same headers, the length of the body it leaves out.
    const HttpReply head = client.Send("HEAD", "/app.js", "", {});
    ASSERT_TRUE(head.answered) << head.error;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("content-length"), std::to_string(script.size()));
    EXPECT_EQ(head.Header("etag"), app.Header("etag"));

    // A browser that has the file is told so, without it.
    const HttpReply again = client.Send("GET", "/", "", {{"If-None-Match", page.Header("etag")}});
    ASSERT_TRUE(again.answered) << again.error;
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Header("etag"), page.Header("etag"));
    const HttpReply stale = client.Send("GET", "/", "", {{"If-None-Match", "\"old\""}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, index);

    // What is neither a route nor a file of the folder is not found (a
    // browser asks for an icon the page never named), and no file besides;
    // a route asked with a method it does not serve is a malformed request.
    struct Case {
        const char* method;
        const char* target;
        int status;
        int code;
    };
    const Case cases[] = {
        {"GET", "/missing.ico", 404, 1924},
        {"GET", "/missing.js", 404, 1924},
        {"GET", "/../index.html", 404, 1924},
        {"GET", "/%2e%2e/etc/passwd", 404, 1924},
        {"GET", "/www", 404, 1924},
        {"GET", "/api/", 404, 1924},
        {"HEAD", "/missing.ico", 404, 1924},
        {"GET", "/api/login", 400, 1912},
        {"GET", "/api/logout", 400, 1912},
        {"HEAD", "/api", 400, 1912},
        {"POST", "/missing.ico", 400, 1912},
        {"PUT", "/index.html", 400, 1912},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const HttpReply refused =
            c.method == std::string("POST")
                ? client.Send("POST", c.target, "{}", {{"Content-Type", "application/json"}})
                : client.Send(c.method, c.target, "", {});
        ASSERT_TRUE(refused.answered) << refused.error;
        EXPECT_EQ(refused.status, c.status);
        EXPECT_EQ(refused.Header("cache-control"), "no-store");
        EXPECT_TRUE(IsDateOfNow(refused.Header("date"))) << refused.Header("date");
        if (c.method == std::string("HEAD")) {
            EXPECT_EQ(refused.body, "");  // the headers only
        } else {
            EXPECT_EQ(refused.json["code"].asInt(), c.code);
        }
    }
}

// The page is ES modules: a browser runs one only when it comes as
// JavaScript, and finds an import only where it names a file the front
// serves (the folder's own files, no subfolder). Every module the page
// loads, from index.html's script through each import, comes so.
TEST_F(DaemonTest, ServesEveryModuleThePageLoadsAsJavaScript) {
    Daemon* daemon = StartDaemon(Json::Value(Json::objectValue));
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port, true);

    const std::regex entry(R"re(<script type="module" src="([^"/]+\.js)">)re");
    const std::regex import(R"re(\bfrom '\./([^'/]+\.js)')re");
    std::vector<std::string> pending;
    const std::string index = ReadFile(std::string(WWW_DIR) + "/index.html");
    for (std::sregex_iterator it(index.begin(), index.end(), entry), end; it != end; ++it) {
        pending.push_back((*it)[1]);
    }
    ASSERT_EQ(pending, std::vector<std::string>{"app.js"});
    std::set<std::string> seen;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (!seen.insert(name).second) continue;
        const std::string script = ReadFile(std::string(WWW_DIR) + "/" + name);
        ASSERT_FALSE(script.empty()) << name;
        ExpectServed(client.Get("/" + name), script, "text/javascript; charset=utf-8", name);
        for (std::sregex_iterator it(script.begin(), script.end(), import), end; it != end; ++it) {
            pending.push_back((*it)[1]);
        }
    }
    EXPECT_GT(seen.size(), 1u) << "the page imports its modules";
}

// In a folder front_user may not walk through (a build tree in root's
// home): the front opens it before it gives root up.
TEST_F(DaemonTest, ServesTheFolderWwwDirNamesBehindAFolderOnlyRootMayEnter) {
    ScratchDir scratch;
    ASSERT_TRUE(scratch.ok());
    const std::string closed = scratch / "closed";
    const std::string www = closed + "/www";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(www + "/index.html", "<!DOCTYPE html><title>other</title>"));
    ASSERT_TRUE(WriteFile(www + "/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
    Json::Value settings(Json::objectValue);
    settings["www_dir"] = www;
    Daemon* daemon = StartDaemon(settings);
    ASSERT_NE(daemon, nullptr);
    HttpClient client(daemon->port);
    ExpectServed(client.Get("/"), "<!DOCTYPE html><title>other</title>", "text/html; charset=utf-8",
                 "/");
    ExpectServed(client.Get("/logo.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
                 "image/svg+xml", "/logo.svg");
    EXPECT_EQ(client.Get("/app.js").status, 404);  // the build's, not this folder's
}

}  // namespace
}  // namespace orva::testing
