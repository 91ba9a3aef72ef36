// The snapshot handler's dispatch: the login user name is stored first, the
// method name is compared byte for byte with "list", "desc" and "history"
// in that order, and exactly one method runs; any other name is 101.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <quillbay/ORVA.Quillbay.Snapshot.h>

#include "module_fixture.h"

namespace {

constexpr char kSession[] = "sid-dispatch-3";
const std::string kSessionSwitch =
    std::string("WfmLibUGIDSet(") + kSession + ", alice)";

// The handler's frame around whatever the method does.
const std::vector<std::string> kOpening = {"WfmLibUmask()", "WfmEnum()",
                                           "WfmLibUGIDSet(null, alice)"};
const std::vector<std::string> kClosing = {"~WfmEnum()",
                                           "WfmLibRestoreUmask(022)"};

// What tells the three methods apart under DispatchTest's script: calls
// that only some of them make, in the order they make them. Two methods in
// one request would show both runs.
const std::set<std::string> kTelling = {
    "PathInfoFactory::create", "ORVABtrfsIsSubVol",
    "DRAVShareSnapshotBrowsingStatusGet", "ORVAShareSnapAttrGet"};

struct MethodRun {
    const char* method;
    std::vector<std::string> telling;
    int code;
    Json::Value data;
};

Json::Value Member(const char* key, const Json::Value& value) {
    Json::Value object(Json::objectValue);
    object[key] = value;
    return object;
}

// Under that script "list" finds browsing off and answers an empty list,
// "history" refuses for the same reason, and "desc" reads the snapshot the
// last path element names.
const MethodRun kList{"list",
                      {"ORVABtrfsIsSubVol(/volume1/photos)",
                       "DRAVShareSnapshotBrowsingStatusGet(share:photos)"},
                      0,
                      Member("items", Json::Value(Json::arrayValue))};
const MethodRun kDesc{"desc",
                      {"PathInfoFactory::create(alice, /photos)",
                       "ORVABtrfsIsSubVol(/volume1/photos)",
                       "ORVAShareSnapAttrGet(share:photos, photos, desc, 256)"},
                      0,
                      Member("desc", "the share root")};
const MethodRun kHistory{"history",
                         {"PathInfoFactory::create(alice, /photos)",
                          "DRAVShareSnapshotBrowsingStatusGet(share:photos)"},
                         400,
                         Json::Value()};

void PrintTo(const MethodRun& run, std::ostream* os) { *os << run.method; }

class DispatchTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        request_.session = kSession;
        // One request that every method accepts, so that only the method
        // name decides which one runs.
        request_.params["path"] = "/photos";
        request_.params["real_path"] = "/volume1/photos";
        script().pathInfo.path = "/photos";
        script().pathInfo.sharePath = "/photos";
        script().pathInfo.realPath = "/volume1/photos";
        script().pathInfo.shareName = "photos";
        script().pathInfo.shareRealPath = "/volume1/photos";
        script().browsingStatus = 0;
        script().descs["photos"] = {0, "the share root"};
    }

    // The one run of `expected` shows, and nothing of the other methods.
    void ExpectOnly(const MethodRun& expected) {
        EXPECT_EQ(doubles::CallsNamed(kTelling), expected.telling);
        EXPECT_EQ(doubles::CallsNamed({"WfmLibUGIDSet"}),
                  (std::vector<std::string>{"WfmLibUGIDSet(null, alice)",
                                            kSessionSwitch}));
        ASSERT_EQ(response_.outcomes.size(), 1u);
        EXPECT_EQ(response_.outcomes[0].first, expected.code);
        EXPECT_EQ(response_.outcomes[0].second, expected.data)
            << doubles::Compact(response_.outcomes[0].second);
    }

    void ExpectFrame() {
        const std::vector<std::string>& calls = record().calls;
        ASSERT_GE(calls.size(), kOpening.size() + kClosing.size());
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
                  kOpening);
        EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
                  kClosing);
    }
};

class ServedMethodTest
    : public DispatchTest,
      public ::testing::WithParamInterface<std::tuple<MethodRun, int>> {};

TEST_P(ServedMethodTest, RunsExactlyTheNamedMethod) {
    const MethodRun& run = std::get<0>(GetParam());
    request_.method = run.method;

    Serve(std::get<1>(GetParam()));

    ExpectOnly(run);
    ExpectFrame();
    // The name is asked for once per comparison, and only after the login
    // user name (once by the frame, once by the handler).
    const size_t asks = run.method == std::string("list")   ? 1
                        : run.method == std::string("desc") ? 2
                                                            : 3;
    std::vector<std::string> opening = {"GetLoginUserName", "GetLoginUserName"};
    opening.insert(opening.end(), asks, "GetAPIMethod");
    ASSERT_GE(request_.calls.size(), opening.size());
    EXPECT_EQ(std::vector<std::string>(
                  request_.calls.begin(),
                  request_.calls.begin() +
                      static_cast<std::ptrdiff_t>(opening.size())),
              opening);
    EXPECT_EQ(std::count(request_.calls.begin(), request_.calls.end(),
                         "GetAPIMethod"),
              static_cast<std::ptrdiff_t>(asks));
}

INSTANTIATE_TEST_SUITE_P(
    BothVersions, ServedMethodTest,
    ::testing::Combine(::testing::Values(kList, kDesc, kHistory),
                       ::testing::Values(1, 2)),
    [](const ::testing::TestParamInfo<std::tuple<MethodRun, int>>& param) {
        return std::string(std::get<0>(param.param).method) + "V" +
               std::to_string(std::get<1>(param.param));
    });

// A request whose method name changes from one question to the next shows
// which name each question is compared with.
class ChangingMethodRequest : public doubles::FakeRequest {
public:
    std::vector<std::string> answers;
    mutable size_t asked = 0;

    std::string GetAPIMethod() const override {
        calls.push_back("GetAPIMethod");
        return asked < answers.size() ? answers[asked++] : std::string();
    }
};

TEST_F(DispatchTest, ComparesWithListThenDescThenHistory) {
    struct Case {
        std::vector<std::string> answers;
        const MethodRun* runs;  // null: no method runs
        size_t asks;
    };
    const Case cases[] = {
        {{"list", "desc", "history"}, &kList, 1},
        {{"history", "desc", "list"}, &kDesc, 2},
        {{"desc", "list", "history"}, &kHistory, 3},
        // Each name would match some question, but never its own.
        {{"desc", "history", "list"}, nullptr, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers[0] + " " + c.answers[1] + " " + c.answers[2]);
        doubles::Record().calls.clear();
        response_.outcomes.clear();
        ChangingMethodRequest request;
        request.session = kSession;
        request.params = request_.params;
        request.answers = c.answers;

        {
            Quillbay::QuillbaySnapshotHandler handler(&request, &response_);
            handler.Run();
        }

        EXPECT_EQ(request.asked, c.asks);
        if (c.runs != nullptr) {
            ExpectOnly(*c.runs);
        } else {
            EXPECT_EQ(response_.outcomes,
                      (std::vector<std::pair<int, Json::Value>>{
                          {101, Json::Value()}}));
        }
        EXPECT_TRUE(record().live.empty());
    }
}

class UnservedNameTest : public DispatchTest,
                         public ::testing::WithParamInterface<std::string> {};

// Nothing after the frame's own identity switch: no path check, no host
// service, no log line; only 101 with null data. The login user name is
// stored all the same, before the name is looked at.
TEST_P(UnservedNameTest, Answers101AndKeepsTheLoginUser) {
    request_.method = GetParam();
    request_.user = "carol";

    {
        Quillbay::QuillbaySnapshotHandler handler(&request_, &response_);
        EXPECT_EQ(handler.LoginUserName(), "");
        handler.Run();

        EXPECT_EQ(handler.LoginUserName(), "carol");
        EXPECT_EQ(record().calls,
                  (std::vector<std::string>{"WfmLibUmask()", "WfmEnum()",
                                            "WfmLibUGIDSet(null, carol)"}));
    }

    EXPECT_EQ(response_.outcomes,
              (std::vector<std::pair<int, Json::Value>>{{101, Json::Value()}}));
    EXPECT_THAT(record().logs, ::testing::IsEmpty());
    EXPECT_EQ(request_.calls,
              (std::vector<std::string>{"GetLoginUserName", "GetLoginUserName",
                                        "GetAPIMethod", "GetAPIMethod",
                                        "GetAPIMethod"}));
    EXPECT_EQ(record().calls,
              (std::vector<std::string>{
                  "WfmLibUmask()", "WfmEnum()", "WfmLibUGIDSet(null, carol)",
                  "~WfmEnum()", "WfmLibRestoreUmask(022)"}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnservedNameTest,
    ::testing::Values("List", "LIST", "list ", " list", "", "lists", "lis",
                      "desc\t", "Desc", "HISTORY", "histor",
                      std::string("list\0x", 6), std::string("desc\0", 5),
                      "list\n"),
    [](const ::testing::TestParamInfo<std::string>& param) {
        return "Name" + std::to_string(param.index);
    });

}  // namespace
