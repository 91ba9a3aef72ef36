// Text the host hands out: ill-formed UTF-8 mended by one rule, cuts made
// between characters, and JSON written as valid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include <json/value.h>

#include "common/json.h"
#include "common/utf8.h"

namespace orva {
namespace {

constexpr char kFffd[] = "\xEF\xBF\xBD";

std::string Replaced(int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += kFffd;
    return out;
}

TEST(Utf8Test, EachMaximalIllFormedSubpartBecomesOneReplacement) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii with NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"two, three and four bytes", "f\xC3\xBCr \xE2\x82\xAC \xF0\x9F\x98\x80",
         "f\xC3\xBCr \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"Latin-1", "caf\xE9", "caf" + Replaced(1)},
        {"character cut at the end", "a\xC3", "a" + Replaced(1)},
        {"start of a long one cut", "\xF0\x9F\x98", Replaced(1)},
        {"start of one, then ASCII", "\xE2\x82x", Replaced(1) + "x"},
        {"overlong slash", "\xC0\xAF", Replaced(2)},
        {"overlong three bytes", "\xE0\x80\x80", Replaced(3)},
        {"surrogate", "\xED\xA0\x80", Replaced(3)},
        {"above U+10FFFF", "\xF4\x90\x80\x80", Replaced(4)},
        {"bytes that start nothing", "\xFF\xFE", Replaced(2)},
        {"lone continuation", "\x80x", Replaced(1) + "x"},
        // The standard's own example of maximal subparts.
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + Replaced(3) + "b" + Replaced(1) + "c" + Replaced(2) + "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToValidUtf8(c.in), c.out);
        EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out);
        EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in)));
    }
}

TEST(Utf8Test, PrefixEndsBetweenCharacters) {
    struct Case {
        std::string text;
        size_t limit;
        size_t length;
    };
    const Case cases[] = {
        {"abc", 5, 3},
        {"abc", 2, 2},
        {"a\xC3\xA9", 2, 1},  // not half of "é"
        {"a\xC3\xA9", 3, 3},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, 3},
        {"\xF0\x9F\x98\x80x", 3, 0},  // nothing rather than part of it
        {"\xFF\xFF\xFF", 2, 2},       // ill-formed bytes are cut anywhere
        {"\xE2\x82\xE2\x82\xAC", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " limit " + std::to_string(c.limit));
        EXPECT_EQ(Utf8Prefix(c.text, c.limit), c.length);
    }
}

TEST(JsonTextTest, CompactJsonIsValidUtf8InKeysAndStrings) {
    Json::Value value;
    value["caf\xE9"] = "r\xC3\xA9sum\xC3\xA9 \xFF";
    value["ok"] = "tab\tquote\"";
    EXPECT_EQ(CompactJson(value), "{\"caf" + Replaced(1) + "\":\"r\xC3\xA9sum\xC3\xA9 " +
                                      Replaced(1) + "\",\"ok\":\"tab\\tquote\\\"\"}");
}

// Keys sort by their bytes: "\xD2" before "\xEF\xBF\xBD", but once it is
// mended to U+FFFD it sorts after "\xEF\xBF\xBC". What is written reads
// back to the same text.
TEST(JsonTextTest, MendedKeysAreWrittenInTheOrderTheyReadBackIn) {
    Json::Value value;
    value["\xD2"] = 1;
    value["\xEF\xBF\xBC"] = 2;
    const std::string written = CompactJson(value);
    EXPECT_EQ(written, "{\"\xEF\xBF\xBC\":2,\"" + Replaced(1) + "\":1}");
    Json::Value again;
    std::string error;
    ASSERT_TRUE(ParseJson(written, again, error)) << error;
    EXPECT_EQ(CompactJson(again), written);
}

// A file a person edits keeps what it names byte for byte.
TEST(JsonTextTest, IndentedJsonKeepsBytesAsTheyAre) {
    Json::Value value;
    value["path"] = "/srv/caf\xE9";
    EXPECT_EQ(IndentedJson(value), "{\n  \"path\" : \"/srv/caf\xE9\"\n}");
}

}  // namespace
}  // namespace orva
