// GET /metrics from a running daemon: the counts after a known series of
// requests (as Debian's promtool reads the text), who may read them (the
// addresses of metrics_addresses, a forwarded one only from a trusted
// proxy, and the sessions of administrators, by name or group), and the
// docs' scrape configuration and alert rule, checked and run by promtool.
#include <gtest/gtest.h>
#include <json/json.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "daemon_fixture.h"
#include "server/refusals.h"

namespace orva::testing {
namespace {

// Drives a daemon through the DaemonTest fixture with HTTP requests and compares the sample lines
// of its answer with exact text, so the number and order of the requests decide what passes. Lines
// and HasLine pick samples out of a scrape, and Lint hands the whole of it to promtool. The access
// test starts a fresh daemon for each row of its table and stops it at the end of the row. The
// docs test needs no daemon: DocBlock cuts YAML out of the documentation, which goes into files in
// a scratch directory for promtool to load.
constexpr char kPromtool[] = "/usr/bin/promtool";

// The helpers compare text and not parsed values, so a change in label order or number format
// fails a test just as a wrong count does.
class MetricsTest : public DaemonTest {
protected:
    // The sample lines of the text whose name and labels start `prefix`.
    static std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // Searching backwards from position 0 can match only at the start of the line. HELP
            // and TYPE lines start with a hash and so drop out, and a prefix that ends in an
            // opening brace keeps out metrics whose longer names start the same.
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    // Whether the text has exactly this line, once.
    static bool HasLine(const std::string& text, const std::string& line) {
        size_t count = 0;
        std::istringstream in(text);
        // Whole lines are compared, so "orva_sessions 1" is not satisfied by "orva_sessions 10".
        // Counting instead of stopping at the first match makes a sample written twice fail as
        // well.
        for (std::string seen; std::getline(in, seen);) count += seen == line ? 1 : 0;
        return count == 1;
    }

    // Every failure promtool's linter finds, or "".
    static std::string Lint(const std::string& text) {
        // promtool's "check metrics" takes the exposition text on its standard input, so no file
        // is needed here.
        const CommandResult checked = RunProgram(kPromtool, {"check", "metrics"}, text);
        return checked.status == 0 ? "" : checked.out + checked.err;
    }

    ScratchDir temp_;
};

TEST_F(MetricsTest, CountsFollowAKnownSeriesOfRequests) {
    // The share with a schedule that ran once, well, before the daemon
    // started: its time is the last good run.
    Json::Value settings(Json::objectValue);
    // The probe file is written twice. The first time, with empty settings, it only serves to read
    // back the default shares, so that the schedule can be added to a complete share entry. The
    // second time it holds the final settings, the same ones the daemon is started with.
    const std::string probe = temp_ / "probe.json";
    WriteDaemonConfig(probe, settings);
    Json::Value shares = ParseJson(ReadFile(probe))["shares"];
    shares[0]["schedule"] = ParseJson(R"({"every": "1h", "keep": {"hourly": 2}})");
    settings["shares"] = shares;
    // The test's own address is listed so that the scrapes below are answered without an
    // administrator's session.
    settings["metrics_addresses"].append("127.0.0.1");
    WriteDaemonConfig(probe, settings);
    // The fixed time makes the schedule's gauge predictable: 2026-01-10 10:00 UTC is 1768039200
    // seconds after the epoch, the value expected below. The run also adds one snapshot to those
    // of the fixture.
    const CommandResult ran =
        RunOrva({"snapshot", "auto", "--now", "2026-01-10T10:00:00Z", "--config", probe});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    Daemon* daemon = StartDaemon(settings);
    ASSERT_NE(daemon, nullptr);

    HttpClient client(daemon->port, true);
    // From here to the scrape each request adds to the exact counts compared below. A request
    // added, dropped or repeated changes them.
    EXPECT_EQ(client.Get("/").status, 200);
    // This login is the one "good" outcome and the one session that the gauges show.
    const std::string session = client.Login(Alice());
    ASSERT_FALSE(session.empty());
    RememberSecret(session);
    Json::Value params(Json::objectValue);
    params["path"] = std::string("/") + kShare + "/a.txt";
    EXPECT_EQ(client.Call(session, kApi, 1, "history", params).status, 200);
    EXPECT_EQ(client.Get("/no-such-page").status, 404);
    // Five wrong passwords from one address, then one more at once, which
    // the throttle holds back.
    TestUser wrong = Bob();
    // Five failures are answered with 401, and the sixth falls into the one second wait they
    // bring, so it gets 429 and counts as throttled, not as refused. Nothing slow may come between
    // the fifth and the sixth, or the wait would be over.
    wrong.password = "not bob's";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.Login(wrong), "");
    HttpReply held;
    EXPECT_EQ(client.Login(wrong, &held), "");
    EXPECT_EQ(held.status, kTooManyFailures.httpStatus) << held.body;

    const HttpReply scraped = client.Get("/metrics");
    ASSERT_EQ(scraped.status, 200) << scraped.body;
    EXPECT_EQ(scraped.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(Lint(scraped.body), "") << scraped.body;
    const std::string& text = scraped.body;
    // The scrape itself is counted once it is answered: in the next one.
    EXPECT_EQ(Lines(text, "orva_http_requests_total{"),
              (std::vector<std::string>{
                  "orva_http_requests_total{route=\"page\",status=\"200\"} 1",
                  "orva_http_requests_total{route=\"api\",status=\"200\"} 1",
                  "orva_http_requests_total{route=\"login\",status=\"200\"} 1",
                  "orva_http_requests_total{route=\"login\",status=\"401\"} 5",
                  "orva_http_requests_total{route=\"login\",status=\"429\"} 1",
                  "orva_http_requests_total{route=\"other\",status=\"404\"} 1",
              }))
        << text;
    // The duration series are split by route only, so login adds up all its statuses: one 200,
    // five 401 and one 429 make 7.
    EXPECT_EQ(Lines(text, "orva_http_request_duration_seconds_count{"),
              (std::vector<std::string>{
                  "orva_http_request_duration_seconds_count{route=\"page\"} 1",
                  "orva_http_request_duration_seconds_count{route=\"api\"} 1",
                  "orva_http_request_duration_seconds_count{route=\"login\"} 7",
                  "orva_http_request_duration_seconds_count{route=\"other\"} 1",
              }));
    // Buckets are cumulative, so the +Inf bucket has to equal the route's count.
    EXPECT_EQ(Lines(text, "orva_http_request_duration_seconds_bucket{route=\"login\",le=\"+Inf\"}"),
              std::vector<std::string>{
                  "orva_http_request_duration_seconds_bucket{route=\"login\",le=\"+Inf\"} 7"});
    // Every outcome has a series from the start, as the zero for "failed" shows, whereas the
    // request counter lists only pairs of route and status that have occurred.
    EXPECT_EQ(Lines(text, "orva_logins_total{"), (std::vector<std::string>{
                                                     "orva_logins_total{outcome=\"good\"} 1",
                                                     "orva_logins_total{outcome=\"refused\"} 5",
                                                     "orva_logins_total{outcome=\"throttled\"} 1",
                                                     "orva_logins_total{outcome=\"failed\"} 0",
                                                 }));
    // Taken as the scrape came in: its own worker is not busy yet.
    const std::vector<std::string> gauges = {
        "orva_http_connections_open 1",
        "orva_workers_busy 0",
        "orva_queue_depth 0",
        "orva_sessions 1",
        "orva_share_snapshots{share=\"photos\"} " + std::to_string(Snapshots().size() + 1),
        "orva_schedule_last_good_run_timestamp_seconds{share=\"photos\"} 1768039200",
    };
    // The one open connection is the client's own. The snapshot gauge is the fixture's snapshots
    // plus the one the scheduled run made.
    for (const std::string& line : gauges) {
        EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
    }

    // The first scrape has been answered by now and the second has not, so the metrics route
    // stands at 1 and not at 2.
    const HttpReply again = client.Get("/metrics");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(
        Lines(again.body, "orva_http_requests_total{route=\"metrics\""),
        std::vector<std::string>{"orva_http_requests_total{route=\"metrics\",status=\"200\"} 1"});
    EXPECT_EQ(Lint(again.body), "");
    // The second scrape was the last request, so its access line must be the last one.
    const std::vector<std::string> access = AccessLines(*daemon);
    ASSERT_FALSE(access.empty());
    EXPECT_NE(access.back().find("request=\"GET /metrics\" code=0"), std::string::npos)
        << access.back();
}

// A listed address is enough without a session. Otherwise a request without a session gets 401,
// and a session whose user is no administrator gets 403.
TEST_F(MetricsTest, OnlyListedAddressesAndAdministratorsMayRead) {
    const struct {
        const char* what;
        Json::Value settings;
        bool forwarded;         // sends X-Forwarded-For: 10.9.8.7
        const TestUser* login;  // whose session it sends, if any
        int status;
        // The code in the JSON body of a refusal; 0 stands for an answer with the metrics text.
        int code;
    } cases[] = {
        {"nobody by default", ParseJson("{}"), false, nullptr, 401, kNotLoggedIn.code},
        {"a session, and no administrators", ParseJson("{}"), false, &Alice(), 403,
         kNotAdministrator.code},
        {"an administrator named", ParseJson(R"({"administrators": [{"user": "alice"}]})"), false,
         &Alice(), 200, 0},
        {"a user who is not the one named", ParseJson(R"({"administrators": [{"user": "alice"}]})"),
         false, &Bob(), 403, kNotAdministrator.code},
        {"a member of the group named", ParseJson(R"({"administrators": [{"group": "staff"}]})"),
         false, &Bob(), 200, 0},
        {"another address listed", ParseJson(R"({"metrics_addresses": ["10.9.8.7"]})"), false,
         nullptr, 401, kNotLoggedIn.code},
        {"a forwarded address from a peer no one trusts",
         ParseJson(R"({"metrics_addresses": ["10.9.8.7"]})"), true, nullptr, 401,
         kNotLoggedIn.code},
        {"a forwarded address from a trusted proxy",
         ParseJson(R"({"metrics_addresses": ["10.9.8.7"], "trusted_proxies": ["127.0.0.1"]})"),
         true, nullptr, 200, 0},
        {"the peer itself listed", ParseJson(R"({"metrics_addresses": ["127.0.0.1"]})"), false,
         nullptr, 200, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The access rules are part of the settings a daemon starts with, so each row needs its
        // own.
        Daemon* daemon = StartDaemon(c.settings);
        ASSERT_NE(daemon, nullptr);
        HttpClient client(daemon->port, true);
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.forwarded) headers.emplace_back("X-Forwarded-For", "10.9.8.7");
        if (c.login != nullptr) {
            const std::string session = client.Login(*c.login);
            ASSERT_FALSE(session.empty());
            RememberSecret(session);
            headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + session);
        }
        const HttpReply got = client.Send("GET", "/metrics", "", headers);
        EXPECT_EQ(got.status, c.status) << got.body;
        if (c.code != 0) {
            EXPECT_EQ(got.json["code"], c.code) << got.body;
            // A refusal must not leak even a metric's name, and the names looked at in these tests
            // all start with "orva_".
            EXPECT_EQ(got.body.find("orva_"), std::string::npos) << got.body;
        } else {
            // The logins family is a good marker because it is written even before anyone has
            // logged in.
            EXPECT_NE(got.body.find("orva_logins_total"), std::string::npos) << got.body;
        }
        StopDaemon(*daemon);
    }
}

// The fenced block of the docs that starts with `first`.
std::string DocBlock(const std::string& doc, const std::string& first) {
    // The wanted text must follow the opening fence directly, which tells this block from the
    // other YAML blocks. A block that is not found gives an empty string, which the caller asserts
    // against.
    const size_t start = doc.find("```yaml\n" + first);
    if (start == std::string::npos) return "";
    // The opening fence is 8 characters long: three backticks, "yaml" and the newline.
    const size_t body = start + 8;
    // The newline before the closing fence stays in the result. Without a closing fence the length
    // is so large that substr takes the rest of the document.
    return doc.substr(body, doc.find("```", body) - body);
}

TEST(MetricsDocsTest, TheScrapeConfigurationAndTheAlertHoldAsGiven) {
    const ScratchDir temp;
    const std::string doc = ReadFile(DAEMON_DOC_PATH);
    const std::string scrape = DocBlock(doc, "scrape_configs:");
    const std::string rules = DocBlock(doc, "groups:");
    ASSERT_NE(scrape, "");
    ASSERT_NE(rules, "");
    const std::string dir = temp.path();
    // The docs give only the scrape part, so the line naming the rule file is put in front.
    // promtool resolves that relative name against the configuration's directory, which is why
    // both files go into the same one.
    ASSERT_TRUE(WriteFile(dir + "/prometheus.yml", "rule_files: [orva-alerts.yml]\n" + scrape));
    ASSERT_TRUE(WriteFile(dir + "/orva-alerts.yml", rules));
    const CommandResult rulesChecked =
        RunProgram(kPromtool, {"check", "rules", dir + "/orva-alerts.yml"});
    EXPECT_EQ(rulesChecked.status, 0) << rulesChecked.out << rulesChecked.err;
    const CommandResult configChecked =
        RunProgram(kPromtool, {"check", "config", dir + "/prometheus.yml"});
    EXPECT_EQ(configChecked.status, 0) << configChecked.out << configChecked.err;

    // A schedule whose last good run stays where it was: quiet for the
    // first hours, firing once the rule's age and its wait have passed;
    // one that keeps running never fires.
    const std::string tests = R"(rule_files: [orva-alerts.yml]
evaluation_interval: 1m
tests:
  - interval: 5m
    input_series:
      - series: 'orva_schedule_last_good_run_timestamp_seconds{job="orva",instance="nas:5080",share="photos"}'
        values: '0+0x100'
      - series: 'orva_schedule_last_good_run_timestamp_seconds{job="orva",instance="nas:5080",share="music"}'
        values: '0+300x100'
    alert_rule_test:
      - eval_time: 1h
        alertname: OrvaScheduleStopped
        exp_alerts: []
      - eval_time: 6h
        alertname: OrvaScheduleStopped
        exp_alerts:
          - exp_labels: {severity: warning, job: orva, instance: "nas:5080", share: photos}
            exp_annotations:
              summary: "The snapshot schedule of share photos on nas:5080 has not run well for 6h 0m 0s"
              description: "orva snapshot list photos says how its last run ended; journalctl -u orva-snapshot.service, why."
)";
    // promtool's test clock starts at 0. '0+0x100' holds photos at 0, so after 6 hours its last
    // good run is 21600 seconds old, the "6h 0m 0s" of the summary. '0+300x100' adds 300 for every
    // 5 minute step, so music keeps pace with the clock. A hundred steps last 500 minutes, well
    // past the 6 hour check.
    ASSERT_TRUE(WriteFile(dir + "/orva-alerts.test.yml", tests));
    // The expected alerts are the full list for that time, so an alert for music would fail the
    // test although no line names it.
    const CommandResult ranTests =
        RunProgram(kPromtool, {"test", "rules", dir + "/orva-alerts.test.yml"});
    EXPECT_EQ(ranTests.status, 0) << ranTests.out << ranTests.err;
}

}  // namespace
}  // namespace orva::testing
