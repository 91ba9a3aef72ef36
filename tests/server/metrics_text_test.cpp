// The metrics' text as a scraper reads it, without a daemon: the writer's
// escaping and numbers, the families' JSON form between front and worker,
// and the front's counters after a known series of requests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/front_counters.h"
#include "server/metrics_text.h"
#include "server/web_files.h"

namespace orva {
namespace {

using std::chrono::milliseconds;

// Builds metric families by hand or from counted requests and compares the text PrometheusText
// makes of them, so order, escapes and line ends all count. One test sends families through
// FamiliesJson and FamiliesFromJson and expects the same text afterwards. The counter tests follow
// a request's path: RouteOf and RouteLabel turn a path into a label, Answered adds a finished
// request to a FrontCounters, and Families joins those counts with the gauges of a FrontNow.
TEST(MetricsTextTest, LabelValuesAndHelpAreEscapedAsTheFormatSays) {
    // Backslash and newline are escaped in both places, but a double quote only in the label
    // value, which is itself enclosed in quotes. The row with a backslash followed by the letter n
    // checks that it comes out with two backslashes and so cannot be read back as a newline.
    const struct {
        std::string help;
        std::string value;
        std::string lines;  // what follows "# HELP m "
    } cases[] = {
        {"plain", "photos", "plain\n# TYPE m gauge\nm{share=\"photos\"} 1\n"},
        {"a \"quote\"", "a \"quote\"",
         "a \"quote\"\n# TYPE m gauge\nm{share=\"a \\\"quote\\\"\"} 1\n"},
        {"back\\slash", "back\\slash",
         "back\\\\slash\n# TYPE m gauge\nm{share=\"back\\\\slash\"} 1\n"},
        {"two\nlines", "two\nlines", "two\\nlines\n# TYPE m gauge\nm{share=\"two\\nlines\"} 1\n"},
        {"", "\\n", "\n# TYPE m gauge\nm{share=\"\\\\n\"} 1\n"},
        {"utf-8 \xc3\xa9", "\xc3\xa9t\xc3\xa9",
         "utf-8 \xc3\xa9\n# TYPE m gauge\nm{share=\"\xc3\xa9t\xc3\xa9\"} 1\n"},
    };
    for (const auto& c : cases) {
        // The sample's suffix is empty, so its line starts with the bare family name.
        const MetricFamily family{"m", c.help, "gauge", {{"", {{"share", c.value}}, 1}}};
        EXPECT_EQ(PrometheusText({family}), "# HELP m " + c.lines) << c.value;
    }
}

// The text has to be short and still lose nothing: 0.1 is not written with seventeen digits, and
// 1767225600 stays whole, where printf's default of six significant digits would give 1.76723e+09.
// Comparing text also lets NaN be checked, which as a number equals nothing, not even itself.
TEST(MetricsTextTest, NumbersAreWrittenAsTheyReadBack) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {3, "3"},
        {-2, "-2"},
        {0.25, "0.25"},
        {0.001, "0.001"},
        {0.1, "0.1"},
        {1.5e-7, "1.5e-07"},
        {1e20, "1e+20"},
        {1767225600, "1767225600"},
        {1.0 / 0.0, "+Inf"},
        {-1.0 / 0.0, "-Inf"},
        {0.0 / 0.0, "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrometheusNumber(c.value), c.text) << c.text;
}

TEST(MetricsTextTest, SamplesKeepTheirSuffixAndLabelOrder) {
    // The suffix goes on the sample lines only; HELP and TYPE carry the bare name h. Labels keep
    // the order given: sorted by name, "le" would come before "route".
    const MetricFamily family{"h",
                              "t",
                              "histogram",
                              {{"_bucket", {{"route", "api"}, {"le", "0.5"}}, 2},
                               {"_bucket", {{"route", "api"}, {"le", "+Inf"}}, 3},
                               {"_sum", {{"route", "api"}}, 0.75},
                               {"_count", {{"route", "api"}}, 3}}};
    // The second family has a sample without labels, which is written without braces.
    EXPECT_EQ(PrometheusText({family, {"g", "n", "gauge", {{"", {}, 7}}}}),
              "# HELP h t\n# TYPE h histogram\n"
              "h_bucket{route=\"api\",le=\"0.5\"} 2\n"
              "h_bucket{route=\"api\",le=\"+Inf\"} 3\n"
              "h_sum{route=\"api\"} 0.75\n"
              "h_count{route=\"api\"} 3\n"
              "# HELP g n\n# TYPE g gauge\ng 7\n");
}

TEST(MetricsTextTest, FamiliesCrossAsJsonUnchanged) {
    // The values hold the characters that both JSON and the metrics text escape, so a mix-up of
    // the two escapings would show. The second family has no samples and must still arrive.
    const std::vector<MetricFamily> families = {
        {"a_total", "x \"y\"\n", "counter", {{"", {{"k", "v\\\"\n"}, {"le", "+Inf"}}, 12345}}},
        {"b", "", "gauge", {}},
    };
    std::vector<MetricFamily> back;
    ASSERT_TRUE(FamiliesFromJson(FamiliesJson(families), back));
    EXPECT_EQ(PrometheusText(back), PrometheusText(families));

    Json::Value broken = FamiliesJson(families);
    // A label is a pair of name and value; a plain string in its place must make the whole reading
    // fail.
    broken[0]["samples"][0]["labels"][0] = "k";
    back.clear();
    EXPECT_FALSE(FamiliesFromJson(broken, back));
    // Valid JSON that is not a list of families is refused as well.
    EXPECT_FALSE(FamiliesFromJson(Json::Value("text"), back));
}

TEST(FrontCountersTest, EachRouteIsOneOfAFew) {
    // With no web files known, a path such as /favicon.ico cannot be a page and falls to "other".
    const WebFiles none;
    // Clients choose the path, so using it as a label would let them create series without end.
    // Fixed paths match as a whole: neither "/api/" nor "/metrics/x" counts as the route it starts
    // with.
    const struct {
        const char* path;
        const char* label;
    } cases[] = {
        {"/api", "api"},
        {"/api/login", "login"},
        {"/api/logout", "logout"},
        {"/api/download", "download"},
        {"/metrics", "metrics"},
        {"/metrics/x", "other"},
        {"/api/", "other"},
        {"/favicon.ico", "other"},
        {"", "other"},
    };
    // The labels are C strings, so their characters are compared and not their addresses.
    for (const auto& c : cases) EXPECT_STREQ(RouteLabel(RouteOf(c.path, none)), c.label) << c.path;
}

// The sample lines of `name` in the text, in order.
std::vector<std::string> Lines(const std::string& text, const std::string& name) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        // Only a match at the start of the line counts. The caller may pass labels along with the
        // name to narrow the result to one route.
        if (line.rfind(name, 0) == 0) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

TEST(FrontCountersTest, AKnownSeriesOfRequestsIsCountedSo) {
    FrontCounters counters;
    // The three API times fall into different buckets: 3 ms is first counted at 0.005, 40 ms at
    // 0.05 and 2000 ms at 2.5. That gives the steps 1, 2 and 3 in the cumulative series below.
    counters.Answered(CountedRoute::Api, 200, milliseconds(3));
    counters.Answered(CountedRoute::Api, 200, milliseconds(40));
    counters.Answered(CountedRoute::Api, 503, milliseconds(2000));
    counters.Answered(CountedRoute::Login, 401, milliseconds(25));
    counters.Answered(CountedRoute::Other, 404, milliseconds(0));
    // The gauges are not counted by FrontCounters but handed in with each call. Four different
    // numbers make a mix-up of two fields visible.
    FrontNow now;
    now.connections = 4;
    now.workers = 3;
    now.busy = 2;
    now.queued = 1;
    const std::string text = PrometheusText(counters.Families(now));
    EXPECT_EQ(
        Lines(text, "orva_http_requests_total{"),
        (std::vector<std::string>{"orva_http_requests_total{route=\"api\",status=\"200\"} 2",
                                  "orva_http_requests_total{route=\"api\",status=\"503\"} 1",
                                  "orva_http_requests_total{route=\"login\",status=\"401\"} 1",
                                  "orva_http_requests_total{route=\"other\",status=\"404\"} 1"}));
    // Each bound counts what took at most that long; a route without a
    // request has no series.
    EXPECT_EQ(Lines(text, "orva_http_request_duration_seconds_bucket{route=\"api\""),
              (std::vector<std::string>{
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"0.001\"} 0",
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"0.005\"} 1",
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"0.01\"} 1",
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"0.025\"} 1",
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"0.05\"} 2",
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"0.1\"} 2",
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"0.25\"} 2",
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"0.5\"} 2",
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"1\"} 2",
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"2.5\"} 3",
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"5\"} 3",
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"10\"} 3",
                  "orva_http_request_duration_seconds_bucket{route=\"api\",le=\"+Inf\"} 3",
              }));
    // The sum is in seconds and includes the request answered with 503: 0.003 + 0.040 + 2.000 =
    // 2.043.
    EXPECT_EQ(
        Lines(text, "orva_http_request_duration_seconds_sum{route=\"api\"}"),
        (std::vector<std::string>{"orva_http_request_duration_seconds_sum{route=\"api\"} 2.043"}));
    EXPECT_EQ(
        Lines(text, "orva_http_request_duration_seconds_count{"),
        (std::vector<std::string>{"orva_http_request_duration_seconds_count{route=\"api\"} 3",
                                  "orva_http_request_duration_seconds_count{route=\"login\"} 1",
                                  "orva_http_request_duration_seconds_count{route=\"other\"} 1"}));
    EXPECT_EQ(Lines(text, "orva_http_request_duration_seconds_bucket{route=\"page\""),
              std::vector<std::string>{});
    for (const char* line : {"orva_http_connections_open 4", "orva_workers 3",
                             "orva_workers_busy 2", "orva_queue_depth 1"}) {
        // The newlines on both sides make this a match of the whole line, so a depth of 10 would
        // not pass for 1.
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace orva
