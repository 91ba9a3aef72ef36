// The method table the host reads, and the entry function behind its rows:
// one handler per request, whose end gives the process its file-creation
// mask back however the request ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "module_fixture.h"

namespace {

constexpr char kApi[] = "ORVA.Quillbay.Snapshot";

struct ExpectedRow {
    int32_t version;
    const char* method;
};

// The host serves rows in this order; a reordering is a change of the
// module's interface.
constexpr ExpectedRow kRows[] = {
    {1, "list"}, {1, "history"}, {1, "desc"},
    {2, "list"}, {2, "history"}, {2, "desc"},
};
constexpr size_t kRowCount = std::size(kRows);

// An unusual mask, so that a restore of the request's own mask or of a
// constant cannot pass for the saved one.
constexpr uint32_t kSavedMask = 0157;
const std::string kRestore = "WfmLibRestoreUmask(0157)";

TEST(ApiTableTest, ListsTheSixRowsThenTheEndRow) {
    const APITableEntry* table = GetAPITable();
    ASSERT_EQ(table, gTable);

    for (size_t i = 0; i < kRowCount; ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_STREQ(table[i].api, kApi);
        EXPECT_EQ(table[i].version, kRows[i].version);
        EXPECT_STREQ(table[i].method, kRows[i].method);
        EXPECT_NE(table[i].entry, nullptr);
    }
    const APITableEntry& end = table[kRowCount];
    EXPECT_EQ(end.api, nullptr);
    EXPECT_EQ(end.version, 0);
    EXPECT_EQ(end.method, nullptr);
    EXPECT_EQ(end.entry, nullptr);
}

// Versions 1 and 2 are the same code: one entry function and one set of
// name strings for all rows.
TEST(ApiTableTest, AllRowsShareOneEntryAndTheNameStrings) {
    const APITableEntry* table = GetAPITable();
    for (size_t i = 0; i < kRowCount; ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_EQ(table[i].entry, table[0].entry);
        EXPECT_EQ(table[i].api, table[0].api);
        EXPECT_EQ(table[i].method, table[i % 3].method);
    }
}

// What the host sees of one request, for comparing two requests.
struct Observed {
    int code;
    Json::Value data;
    std::vector<std::string> hostCalls;
    std::vector<std::string> requestCalls;
    std::vector<std::string> logs;
};

struct VersionCase {
    const char* method;
    std::function<void(Json::Value& params)> arrange;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.method; }

class VersionTest : public ModuleTest,
                    public ::testing::WithParamInterface<VersionCase> {
protected:
    // A share with two visible snapshots, so that "list" and "desc" answer
    // with data and not only with a code.
    void ArrangeHost() {
        doubles::HostScript& host = script();
        host.pathInfo.path = "/photos/#snapshot/S2";
        host.pathInfo.sharePath = "/photos";
        host.pathInfo.realPath = "/volume1/photos/#snapshot/S2";
        host.pathInfo.shareName = "photos";
        host.pathInfo.shareRealPath = "/volume1/photos";
        host.snapshots = {"S1", "S2"};
        host.descs["S1"] = {0, "first"};
        host.descs["S2"] = {0, "second"};
    }

    Observed ServeAs(int version) {
        doubles::ResetHost();
        ArrangeHost();
        request_ = doubles::FakeRequest();
        request_.method = GetParam().method;
        GetParam().arrange(request_.params);

        Observed seen;
        std::tie(seen.code, seen.data) = Serve(version);
        seen.hostCalls = record().calls;
        seen.requestCalls = request_.calls;
        for (const doubles::LogLine& line : record().logs) {
            seen.logs.push_back(std::to_string(line.priority) + " " +
                                line.text);
        }
        // The next request resets the doubles; what this one left behind
        // must be caught before that.
        EXPECT_TRUE(record().live.empty()) << "version " << version;
        EXPECT_TRUE(record().badReleases.empty()) << "version " << version;
        return seen;
    }
};

TEST_P(VersionTest, VersionsOneAndTwoAnswerAlike) {
    const Observed first = ServeAs(1);
    const Observed second = ServeAs(2);

    EXPECT_EQ(second.code, first.code);
    EXPECT_EQ(second.data, first.data) << doubles::Compact(second.data);
    EXPECT_EQ(second.hostCalls, first.hostCalls);
    EXPECT_EQ(second.requestCalls, first.requestCalls);
    EXPECT_EQ(second.logs, first.logs);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, VersionTest,
    ::testing::Values(VersionCase{"list",
                                  [](Json::Value& params) {
                                      params["path"] = "/photos";
                                      params["real_path"] = "/volume1/photos";
                                  }},
                      VersionCase{"desc",
                                  [](Json::Value& params) {
                                      params["path"] = "/photos/#snapshot/S2";
                                  }},
                      VersionCase{"history",
                                  [](Json::Value& params) {
                                      params["path"] = "/photos/#snapshot/S2";
                                  }},
                      // A request the method refuses is answered alike too.
                      VersionCase{"desc", [](Json::Value&) {}}),
    [](const ::testing::TestParamInfo<VersionCase>& param) {
        return std::string(param.param.method) + "_" +
               std::to_string(param.index);
    });

// The ways a request can leave the entry function.
struct WayOut {
    const char* name;
    std::function<void(doubles::HostScript&, doubles::FakeRequest&)> arrange;
    bool throws;
};

void PrintTo(const WayOut& way, std::ostream* os) { *os << way.name; }

const WayOut kWaysOut[] = {
    {"Answered", [](doubles::HostScript&, doubles::FakeRequest&) {}, false},
    {"IdentitySwitchFailed",
     [](doubles::HostScript& host, doubles::FakeRequest&) {
         host.ugidSetWithoutSession = -1;
         host.lastError = 1001;
     },
     false},
    // Every method reads its parameters; a failing read stands for any
    // exception from the framework or the libraries.
    {"Exception",
     [](doubles::HostScript&, doubles::FakeRequest& request) {
         request.params["path"] = "/photos";
         request.params["real_path"] = "/volume1/photos";
         request.throwFromGetParam = true;
     },
     true},
};

class MaskTest
    : public ModuleTest,
      public ::testing::WithParamInterface<std::tuple<size_t, WayOut>> {};

TEST_P(MaskTest, RestoresTheSavedMaskOnTheWayOut) {
    const APITableEntry& row = GetAPITable()[std::get<0>(GetParam())];
    const WayOut& way = std::get<1>(GetParam());
    script().previousMask = kSavedMask;
    request_.method = row.method;
    way.arrange(script(), request_);

    if (way.throws) {
        try {
            row.entry(&request_, &response_);
            ADD_FAILURE() << "the exception did not reach the caller";
        } catch (const std::runtime_error& e) {
            // The very exception the request threw, not a translation.
            EXPECT_STREQ(e.what(), "out of memory");
        }
        EXPECT_TRUE(response_.outcomes.empty())
            << "an exception must leave the response without an outcome";
    } else {
        EXPECT_NO_THROW(row.entry(&request_, &response_));
        EXPECT_EQ(response_.outcomes.size(), 1u);
    }

    // The mask is saved first and restored last, once, after the handler's
    // own members are gone.
    EXPECT_EQ(doubles::CallsNamed(
                  {"WfmLibUmask", "WfmEnum", "~WfmEnum", "WfmLibRestoreUmask"}),
              (std::vector<std::string>{"WfmLibUmask()", "WfmEnum()",
                                        "~WfmEnum()", kRestore}));
    ASSERT_FALSE(record().calls.empty());
    EXPECT_EQ(record().calls.front(), "WfmLibUmask()");
    EXPECT_EQ(record().calls.back(), kRestore);
}

INSTANTIATE_TEST_SUITE_P(
    AllRows, MaskTest,
    ::testing::Combine(::testing::Range<size_t>(0, kRowCount),
                       ::testing::ValuesIn(kWaysOut)),
    [](const ::testing::TestParamInfo<std::tuple<size_t, WayOut>>& param) {
        const ExpectedRow& row = kRows[std::get<0>(param.param)];
        return std::string(row.method) + "V" + std::to_string(row.version) +
               "_" + std::get<1>(param.param).name;
    });

}  // namespace
