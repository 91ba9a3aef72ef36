// Guessing one account from many addresses, through the whole daemon: a
// trusted proxy names a new client for each attempt. Past the bound the
// name is refused 429 to every browser but one its owner logged in from
// before, which holds a known-browser cookie signed with a key that
// outlives a restart.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon_fixture.h"
#include "run_orva.h"

namespace orva::testing {
namespace {

constexpr char kKnownCookie[] = "orva_known";

class NameThrottleTest : public DaemonTest {
protected:
    // A login through the trusted proxy for `client`, with `cookie` (a
    // whole "name=value", or none).
    HttpReply LogIn(HttpClient& http, const TestUser& user, const std::string& password,
                    const std::string& client, const std::string& cookie = "") {
        Json::Value body;
        body["user"] = user.name;
        body["password"] = password;
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Content-Type", "application/json"}, {"X-Forwarded-For", client}};
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        HttpReply reply = http.Send("POST", "/api/login", Compact(body), headers);
        if (reply.json["data"]["session"].isString()) {
            RememberSecret(reply.json["data"]["session"].asString());
        }
        return reply;
    }

    // The known-browser cookie a reply sets, as "name=value"; "" for none.
    static std::string KnownCookie(const HttpReply& reply) {
        const std::string prefix = std::string(kKnownCookie) + "=";
        for (auto [at, end] = reply.headers.equal_range("set-cookie"); at != end; ++at) {
            if (at->second.rfind(prefix, 0) == 0) return at->second.substr(0, at->second.find(';'));
        }
        return "";
    }

    static std::string Client(int i) {
        return "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    }

    Json::Value Settings(unsigned limit = 0) {
        Json::Value settings(Json::objectValue);
        settings["workers"] = 2;
        settings["trusted_proxies"].append("127.0.0.1");
        if (limit != 0) settings["user_failure_limit"] = limit;
        return settings;
    }
};

TEST_F(NameThrottleTest, ManyAddressesLockANameButNotItsOwnersBrowser) {
    Daemon* daemon = StartDaemon(Settings());
    ASSERT_NE(daemon, nullptr);
    HttpClient http(daemon->port, true);

    // Alice's and Bob's own browsers, before the attack.
    const HttpReply owner = LogIn(http, Alice(), Alice().password, "192.0.2.10");
    ASSERT_EQ(owner.status, 200) << owner.body;
    const std::string aliceCookie = KnownCookie(owner);
    ASSERT_FALSE(aliceCookie.empty());
    bool attributes = false;
    for (auto [at, end] = owner.headers.equal_range("set-cookie"); at != end; ++at) {
        if (at->second.rfind(aliceCookie, 0) != 0) continue;
        attributes = at->second.find("; HttpOnly; SameSite=Strict; Path=/api/login; "
                                     "Max-Age=2592000") != std::string::npos;
    }
    EXPECT_TRUE(attributes) << "the known-browser cookie lacks its attributes";
    RememberSecret(aliceCookie.substr(aliceCookie.find('=') + 1));
    const std::string bobCookie = KnownCookie(LogIn(http, Bob(), Bob().password, "192.0.2.11"));
    ASSERT_FALSE(bobCookie.empty());

    // 130 guesses from 130 addresses: the first 100 are checked, the rest
    // refused unchecked.
    std::vector<int> statuses;
    for (int i = 0; i < 130; ++i) {
        statuses.push_back(LogIn(http, Alice(), "guess-" + std::to_string(i), Client(i)).status);
    }
    EXPECT_EQ(std::vector<int>(statuses.begin(), statuses.begin() + 100),
              std::vector<int>(100, 401));
    EXPECT_EQ(std::vector<int>(statuses.begin() + 100, statuses.end()), std::vector<int>(30, 429));

    std::string forged = aliceCookie;
    forged.back() = forged.back() == '0' ? '1' : '0';
    const struct {
        const char* what;
        std::string cookie;
        int status;
    } attempts[] = {
        {"a browser that never logged in as alice", "", 429},
        {"bob's browser", bobCookie, 429},
        {"a forged cookie", forged, 429},
        {"alice's own browser", aliceCookie, 200},
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt.what);
        const HttpReply reply =
            LogIn(http, Alice(), Alice().password, "203.0.113.5", attempt.cookie);
        EXPECT_EQ(reply.status, attempt.status) << reply.body;
        if (attempt.status == 429) {
            EXPECT_EQ(reply.json["code"], 1920) << reply.body;
        }
    }
    // Bob's name was never guessed.
    EXPECT_EQ(LogIn(http, Bob(), Bob().password, "203.0.113.6").status, 200);
    StopDaemon(*daemon);

    // After a restart, with a bound of 5: the key is the same file, and
    // alice's browser is still known.
    const std::string key = ParseJson(ReadFile(daemon->config))["state_dir"].asString() +
                            "/known-browser.key";
    struct stat status {};
    ASSERT_EQ(stat(key.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const std::string bytes = ReadFile(key);
    Daemon* restarted = StartDaemon(Settings(5));
    ASSERT_NE(restarted, nullptr);
    HttpClient again(restarted->port, true);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(LogIn(again, Alice(), "guess-" + std::to_string(i), Client(i)).status, 401);
    }
    EXPECT_EQ(LogIn(again, Alice(), Alice().password, "203.0.113.5").status, 429);
    EXPECT_EQ(LogIn(again, Alice(), Alice().password, "203.0.113.5", aliceCookie).status, 200);
    EXPECT_EQ(ReadFile(key), bytes);
    StopDaemon(*restarted);
}

}  // namespace
}  // namespace orva::testing
