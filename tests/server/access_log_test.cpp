// The access line's quoting: a string is written as JSON writes it, so
// that a client's bytes can neither end the line nor forge a field, and
// the quick way for plain text writes exactly what the JSON writer does.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include <json/value.h>

#include "common/json.h"
#include "common/text.h"
#include "server/access_log.h"

namespace orva {
namespace {

TEST(AccessLogTest, QuotedAsTheJsonWriterQuotesIt) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", "\"\""},
        {"alice", "\"alice\""},
        {"/s64/#snapshot/s00000", "\"/s64/#snapshot/s00000\""},
        {"ORVA.Quillbay.Snapshot", "\"ORVA.Quillbay.Snapshot\""},
        {" ~!@$%^&*()=+[]{}|;:',.<>?`", "\" ~!@$%^&*()=+[]{}|;:',.<>?`\""},
        {"a \"quote\"", "\"a \\\"quote\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"two\nlines", "\"two\\nlines\""},
        {"tab\there", "\"tab\\there\""},
        {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
        {"bell\x07", "\"bell\\u0007\""},
        {"del\x7f", "\"del\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        // Not UTF-8: mended, never passed on raw.
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuotedForLog(c.text), c.quoted) << c.text;
        EXPECT_EQ(QuotedForLog(c.text), CompactJson(Json::Value(c.text))) << c.text;
    }
}

TEST(AccessLogTest, TheLineNamesTheClientUserWhatCodeAndTime) {
    const std::string line =
        AccessLine("192.0.2.7", "alice", "api=\"ORVA.Files\" method=\"list\"", 0, 12);
    // "access 2024-05-01T12:00:00.123Z client=..."
    ASSERT_GT(line.size(), 32u);
    EXPECT_EQ(line.substr(0, 7), "access ");
    const std::string time = line.substr(7, 24);
    for (const size_t at : {4u, 7u}) EXPECT_EQ(time[at], '-') << time;
    EXPECT_EQ(time[10], 'T') << time;
    EXPECT_EQ(time[19], '.') << time;
    EXPECT_EQ(time[23], 'Z') << time;
    EXPECT_EQ(line.substr(31),
              " client=192.0.2.7 user=\"alice\" api=\"ORVA.Files\" method=\"list\" code=0 ms=12");
}

// Each thread keeps the text of the second it last wrote: a line of a later
// second must not carry the one before.
TEST(AccessLogTest, TheTimeIsTheSecondTheLineIsWrittenIn) {
    // The bounds come from the clock the line reads: time() reads the
    // kernel's coarse clock, which can still show the second before for a
    // few milliseconds into the next.
    const auto now = [] {
        return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    };
    for (int round = 0; round < 2; ++round) {
        const std::time_t before = now();
        const std::string written = AccessTime();
        const std::time_t after = now();
        const std::string second = written.substr(0, 19);
        EXPECT_TRUE(second == UtcText(before, "%Y-%m-%dT%H:%M:%S") ||
                    second == UtcText(after, "%Y-%m-%dT%H:%M:%S"))
            << written;
        if (round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
}

}  // namespace
}  // namespace orva
