// The check table and its checks: what the host asks before it runs a
// method. A refusal is error 120 naming the first faulty parameter; the
// checks run before any handler exists, so they must touch nothing but the
// response.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "module_fixture.h"

namespace {

constexpr char kApi[] = "ORVA.Quillbay.Snapshot";
constexpr int kBadParameter = 120;

struct ExpectedRow {
    int32_t version;
    const char* method;
};

// Not the method table's order: the host reads the rows as they stand.
constexpr ExpectedRow kRows[] = {
    {2, "desc"}, {2, "list"}, {2, "history"},
    {1, "desc"}, {1, "list"}, {1, "history"},
};
constexpr size_t kRowCount = std::size(kRows);

TEST(ApiCheckTableTest, ListsTheSixRowsThenTheEndRow) {
    const APICheckTableEntry* table = GetAPICheckTable();
    ASSERT_EQ(table, gCheckTable);

    for (size_t i = 0; i < kRowCount; ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_STREQ(table[i].api, kApi);
        EXPECT_EQ(table[i].api, table[0].api);
        EXPECT_EQ(table[i].version, kRows[i].version);
        EXPECT_STREQ(table[i].method, kRows[i].method);
        // Versions 1 and 2 of a method share its name string.
        EXPECT_EQ(table[i].method, table[i % 3].method);
        EXPECT_NE(table[i].check, nullptr);
        EXPECT_EQ(table[i].reserved0, 0);
        EXPECT_EQ(table[i].reserved1, 0);
    }
    const APICheckTableEntry& end = table[kRowCount];
    EXPECT_EQ(end.api, nullptr);
    EXPECT_EQ(end.version, 0);
    EXPECT_EQ(end.method, nullptr);
    EXPECT_EQ(end.check, nullptr);
    EXPECT_EQ(end.reserved0, 0);
    EXPECT_EQ(end.reserved1, 0);
}

Json::Value Refusal(const char* name, const char* reason) {
    Json::Value data(Json::objectValue);
    data["name"] = name;
    data["reason"] = reason;
    return data;
}

// The verdict of a check: passed (null data), or refused with this data.
struct Verdict {
    bool passes;
    Json::Value data;
};

const Verdict kPass{true, Json::Value()};

struct CheckCase {
    const char* name;
    Json::Value params;
    Verdict list;      // for the "list" rows, which need "real_path" too
    Verdict pathOnly;  // for "history" and "desc"
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

Json::Value Params(
    std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value params(Json::objectValue);
    for (const auto& [key, value] : members) params[key] = value;
    return params;
}

const Json::Value kArray = Json::Value(Json::arrayValue);
const Json::Value kObject = Json::Value(Json::objectValue);

const std::vector<CheckCase> kCases = {
    {"Nothing",
     Params({}),
     {false, Refusal("path", "required")},
     {false, Refusal("path", "required")}},
    // Only the first faulty parameter is reported.
    {"RealPathOnly",
     Params({{"real_path", "/volume1/photos"}}),
     {false, Refusal("path", "required")},
     {false, Refusal("path", "required")}},
    {"PathNotStringRealPathAbsent",
     Params({{"path", 5}}),
     {false, Refusal("path", "type")},
     {false, Refusal("path", "type")}},
    {"PathNullRealPathNotString",
     Params({{"path", Json::Value()}, {"real_path", 7}}),
     {false, Refusal("path", "type")},
     {false, Refusal("path", "type")}},
    {"PathArray",
     Params({{"path", kArray}, {"real_path", "/volume1/photos"}}),
     {false, Refusal("path", "type")},
     {false, Refusal("path", "type")}},
    {"PathBool",
     Params({{"path", true}, {"real_path", "/volume1/photos"}}),
     {false, Refusal("path", "type")},
     {false, Refusal("path", "type")}},
    {"RealPathAbsent",
     Params({{"path", "/photos"}}),
     {false, Refusal("real_path", "required")},
     kPass},
    {"RealPathNumber",
     Params({{"path", "/photos"}, {"real_path", 7}}),
     {false, Refusal("real_path", "type")},
     kPass},
    {"RealPathObject",
     Params({{"path", "/photos"}, {"real_path", kObject}}),
     {false, Refusal("real_path", "type")},
     kPass},
    {"BothStrings",
     Params({{"path", "/photos"}, {"real_path", "/volume1/photos"}}), kPass,
     kPass},
    // The checks never judge the value; the methods refuse an empty path
    // themselves.
    {"EmptyStrings", Params({{"path", ""}, {"real_path", ""}}), kPass, kPass},
    {"OddStrings",
     Params({{"path", "no slash \t\xc3\xa9"}, {"real_path", "../.."}}), kPass,
     kPass},
};

class CheckTest
    : public ModuleTest,
      public ::testing::WithParamInterface<std::tuple<size_t, CheckCase>> {};

TEST_P(CheckTest, ChecksThePresenceAndTypeOfItsParameters) {
    const APICheckTableEntry& row = GetAPICheckTable()[std::get<0>(GetParam())];
    const CheckCase& c = std::get<1>(GetParam());
    const bool isList = std::strcmp(row.method, "list") == 0;
    const Verdict& expected = isList ? c.list : c.pathOnly;
    request_.method = row.method;
    request_.params = c.params;

    const bool passes = row.check(&request_, &response_);

    EXPECT_EQ(passes, expected.passes);
    if (expected.passes) {
        EXPECT_THAT(response_.outcomes, ::testing::IsEmpty());
    } else {
        ASSERT_EQ(response_.outcomes.size(), 1u);
        EXPECT_EQ(response_.outcomes[0].first, kBadParameter);
        EXPECT_EQ(response_.outcomes[0].second, expected.data)
            << doubles::Compact(response_.outcomes[0].second);
    }

    // "list" fetches both parameters before it tests either, so it asks for
    // "real_path" even when "path" already failed.
    std::vector<std::string> fetches = {"GetAndCheckString(path, 0, null)"};
    if (isList) fetches.push_back("GetAndCheckString(real_path, 0, null)");
    EXPECT_EQ(request_.calls, fetches);

    EXPECT_THAT(record().calls, ::testing::IsEmpty());
    EXPECT_THAT(record().logs, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    AllRows, CheckTest,
    ::testing::Combine(::testing::Range<size_t>(0, kRowCount),
                       ::testing::ValuesIn(kCases)),
    [](const ::testing::TestParamInfo<std::tuple<size_t, CheckCase>>& param) {
        const ExpectedRow& row = kRows[std::get<0>(param.param)];
        return std::string(row.method) + "V" + std::to_string(row.version) +
               "_" + std::get<1>(param.param).name;
    });

}  // namespace
