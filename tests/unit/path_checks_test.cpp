// The access checks that every snapshot method runs on its path before it
// touches a share: the path parameter, the listing privilege, the identity
// switch with the session, and the path resolution ("list" stops after the
// identity switch and reads a second parameter).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace {

constexpr char kUser[] = "alice";
// Distinct from anything else in a request, so that a log line that leaks
// it is caught.
constexpr char kSession[] = "7c1e0b9a-session-secret";

struct Method {
    const char* name;
    // "history" and "desc" resolve the path (step 4) and log an empty one;
    // "list" does neither.
    bool resolvesPath;
    // "history" and "list" hold the share, list and selector handles;
    // "desc" only the share record.
    bool holdsSnapshotQuery;
    const char* path;
};

// Keeps test names and failure messages readable instead of byte dumps.
void PrintTo(const Method& method, std::ostream* os) { *os << method.name; }

const Method kMethods[] = {
    {"history", true, true, "/photos/Summer 2023/beach.jpg"},
    {"desc", true, false, "/photos/#snapshot/GMT+08_2024-03-01-02_00"},
    {"list", false, true, "/photos"},
};

// The path "list" asks the privilege check about: "/" and the share name,
// which is everything after the first character of "path".
std::string PrivilegePath(const Method& method, const std::string& path) {
    return method.resolvesPath ? path : "/" + path.substr(1);
}

void SetPath(Json::Value& params, const Method& method,
             const std::string& path) {
    params["path"] = path;
    if (!method.resolvesPath) params["real_path"] = "/volume1/photos";
}

// Every host service that a check or a later step of a method calls; a
// failed check must be the last of them that runs.
const std::set<std::string> kRequestServices = {
    "CheckShareListPrivilege", "WfmLibUGIDSet",
    "PathInfoFactory::create", "ORVAShareGet",
    "ORVABtrfsIsSubVol",       "DRAVShareSnapshotBrowsingStatusGet",
    "DRAVCSzListAlloc",        "ORVAShareSnapSelectorAdd",
    "ORVAShareSnapList",       "ORVAShareSnapAttrGet",
};

struct CheckFailure {
    const char* name;
    bool listOnly;
    bool resolversOnly;
    void (*arrange)(doubles::HostScript& script, Json::Value& params);
    int code;
    // How many of the four checks ran, the failing one included.
    int checksRun;
    // The one message logged, "{path}" standing for the checked path;
    // empty: nothing is logged.
    const char* message;
    // "list" logs nothing for an empty parameter.
    bool silentInList;
};

const std::string kUgidFailure =
    std::string("Failed to set UGID for user alice, ") + std::strerror(EACCES);

const CheckFailure kFailures[] = {
    {"EmptyPath", false, false,
     [](doubles::HostScript&, Json::Value& params) { params["path"] = ""; },
     400, 1, "Bad Parameter", true},
    {"EmptyRealPath", true, false,
     [](doubles::HostScript&, Json::Value& params) {
         params["real_path"] = "";
     },
     400, 1, "", true},
    {"PrivilegeRefused", false, false,
     [](doubles::HostScript& script, Json::Value&) {
         script.listPrivilege = 0;
     },
     407, 2, "No privilege to list path {path}", false},
    {"IdentitySwitchNegative", false, false,
     [](doubles::HostScript& script, Json::Value&) {
         script.ugidSetWithSession = -1;
         script.ugidErrno = EACCES;
     },
     401, 3, kUgidFailure.c_str(), false},
    // Any answer but 0 is a failed switch, not only a negative one.
    {"IdentitySwitchPositive", false, false,
     [](doubles::HostScript& script, Json::Value&) {
         script.ugidSetWithSession = 1;
         script.ugidErrno = EACCES;
     },
     401, 3, kUgidFailure.c_str(), false},
    // The file manager's own code is passed on, and logged in upper-case
    // hexadecimal.
    {"PathUnresolved", false, true,
     [](doubles::HostScript& script, Json::Value&) {
         script.pathInfoResult = 0;
         script.lastError = 31;
     },
     31, 4, "Failed to get path info:{path}, reason=[1F]", false},
};

struct FailureParam {
    Method method;
    CheckFailure failure;
};

void PrintTo(const FailureParam& param, std::ostream* os) {
    *os << param.method.name << " " << param.failure.name;
}

std::vector<FailureParam> FailureParams() {
    std::vector<FailureParam> params;
    for (const Method& method : kMethods) {
        for (const CheckFailure& failure : kFailures) {
            if (failure.listOnly && method.resolvesPath) continue;
            if (failure.resolversOnly && !method.resolvesPath) continue;
            params.push_back({method, failure});
        }
    }
    return params;
}

class PathCheckFailureTest
    : public ModuleTest,
      public ::testing::WithParamInterface<FailureParam> {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        request_.user = kUser;
        request_.session = kSession;
    }
};

TEST_P(PathCheckFailureTest, StopsWithCodeLogLineAndReleasedHandles) {
    const Method& method = GetParam().method;
    const CheckFailure& failure = GetParam().failure;
    request_.method = method.name;
    SetPath(request_.params, method, method.path);
    failure.arrange(script(), request_.params);
    const std::string path = request_.params["path"].asString();

    const auto [code, data] = Serve();

    EXPECT_EQ(code, failure.code);
    EXPECT_TRUE(data.isNull()) << doubles::Compact(data);

    std::vector<std::string> messages;
    std::string message = failure.message;
    if (!message.empty() && !(failure.silentInList && !method.resolvesPath)) {
        const size_t at = message.find("{path}");
        if (at != std::string::npos) {
            message.replace(at, 6, PrivilegePath(method, path));
        }
        messages.push_back(message);
    }
    EXPECT_EQ(LoggedMessages(), messages);
    for (const doubles::LogLine& line : record().logs) {
        EXPECT_EQ(line.text.find(kSession), std::string::npos)
            << "session id logged: " << line.text;
    }

    // Run's own switch, without a session, comes first; then the checks up
    // to the failing one, and nothing after it.
    std::vector<std::string> calls = {"WfmLibUGIDSet(null, alice)"};
    if (failure.checksRun >= 2) {
        calls.push_back("CheckShareListPrivilege(alice, " +
                        std::string(kSession) + ", " +
                        PrivilegePath(method, path) + ")");
    }
    if (failure.checksRun >= 3) {
        calls.push_back("WfmLibUGIDSet(" + std::string(kSession) + ", alice)");
    }
    if (failure.checksRun >= 4) {
        calls.push_back("PathInfoFactory::create(alice, " + path + ")");
    }
    EXPECT_EQ(doubles::CallsNamed(kRequestServices), calls);

    const std::vector<std::string> releases =
        method.holdsSnapshotQuery
            ? std::vector<std::string>{"ORVAShareFree(null)",
                                       "DRAVCSzListFree(null)",
                                       "ORVAShareSnapEnumFree(null)"}
            : std::vector<std::string>{"ORVAShareFree(null)"};
    EXPECT_EQ(doubles::CallsNamed({"ORVAShareFree", "DRAVCSzListFree",
                                   "ORVAShareSnapEnumFree"}),
              releases);
}

INSTANTIATE_TEST_SUITE_P(Checks, PathCheckFailureTest,
                         ::testing::ValuesIn(FailureParams()),
                         [](const ::testing::TestParamInfo<FailureParam>& row) {
                             return std::string(row.param.method.name) + "_" +
                                    row.param.failure.name;
                         });

class PathCheckMethodTest : public ModuleTest,
                            public ::testing::WithParamInterface<Method> {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        request_.user = kUser;
        request_.session = kSession;
        request_.method = GetParam().name;
    }
};

// Only an answer of 0 refuses the listing privilege; a negative one lets the
// method go on to the identity switch.
TEST_P(PathCheckMethodTest, NegativePrivilegeAnswerGrants) {
    SetPath(request_.params, GetParam(), GetParam().path);
    script().listPrivilege = -1;
    script().ugidSetWithSession = -1;

    EXPECT_EQ(Serve().first, 401);
    EXPECT_EQ(doubles::CallsNamed({"WfmLibUGIDSet"}),
              (std::vector<std::string>{
                  "WfmLibUGIDSet(null, alice)",
                  "WfmLibUGIDSet(" + std::string(kSession) + ", alice)"}));
}

INSTANTIATE_TEST_SUITE_P(Checks, PathCheckMethodTest,
                         ::testing::ValuesIn(kMethods),
                         [](const ::testing::TestParamInfo<Method>& row) {
                             return std::string(row.param.name);
                         });

// Paths a client may send that a careless implementation would trim,
// collapse or re-encode.
struct OddPath {
    const char* label;
    const char* path;
};

const OddPath kOddPaths[] = {
    {"Spaces", "/photos/Summer 2023/beach day.jpg"},
    {"TrailingSlash", "/photos/2023/"},
    {"DoubleSlash", "/photos//2023"},
    {"Unicode", "/фото/日本/café.txt"},
    {"SurroundingWhitespace", " /photos/a.txt "},
    {"Tab", "/photos/\ttabbed"},
};

struct OddPathParam {
    Method method;
    OddPath path;
};

void PrintTo(const OddPathParam& param, std::ostream* os) {
    *os << param.method.name << " " << param.path.label;
}

std::vector<OddPathParam> OddPathParams() {
    std::vector<OddPathParam> params;
    for (const Method& method : kMethods) {
        for (const OddPath& path : kOddPaths) params.push_back({method, path});
    }
    return params;
}

class PathVerbatimTest : public ModuleTest,
                         public ::testing::WithParamInterface<OddPathParam> {};

TEST_P(PathVerbatimTest, ChecksReceiveThePathAsSent) {
    const Method& method = GetParam().method;
    const std::string path = GetParam().path.path;
    request_.user = kUser;
    request_.session = kSession;
    request_.method = method.name;
    SetPath(request_.params, method, path);
    // Stops "history" and "desc" right after the resolution, so that the
    // path reaches the log line too; "list" never resolves.
    script().pathInfoResult = 0;
    script().lastError = 2;

    const int code = Serve().first;

    EXPECT_EQ(doubles::CallsNamed({"CheckShareListPrivilege"}),
              std::vector<std::string>{"CheckShareListPrivilege(alice, " +
                                       std::string(kSession) + ", " +
                                       PrivilegePath(method, path) + ")"});
    if (method.resolvesPath) {
        EXPECT_EQ(code, 2);
        EXPECT_EQ(doubles::CallsNamed({"PathInfoFactory::create"}),
                  std::vector<std::string>{"PathInfoFactory::create(alice, " +
                                           path + ")"});
        EXPECT_EQ(LoggedMessages(),
                  std::vector<std::string>{"Failed to get path info:" + path +
                                           ", reason=[2]"});
    } else {
        EXPECT_EQ(code, 0);
        EXPECT_THAT(doubles::CallsNamed({"PathInfoFactory::create"}),
                    ::testing::IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Checks, PathVerbatimTest,
                         ::testing::ValuesIn(OddPathParams()),
                         [](const ::testing::TestParamInfo<OddPathParam>& row) {
                             return std::string(row.param.method.name) + "_" +
                                    row.param.path.label;
                         });

}  // namespace
