// The "list" method: the visible snapshots of one shared folder, each with
// its name and stored description, and an empty list for a folder that has
// no snapshots to browse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace {

using ::testing::IsEmpty;

constexpr char kSession[] = "sess-list-4";
constexpr char kRealPath[] = "/volume1/photos";

Json::Value Items(
    const std::vector<std::pair<std::string, std::string>>& timeAndDesc) {
    Json::Value result(Json::objectValue);
    result["items"] = Json::Value(Json::arrayValue);
    for (const auto& [time, desc] : timeAndDesc) {
        Json::Value item(Json::objectValue);
        item["time"] = time;
        item["desc"] = desc;
        result["items"].append(item);
    }
    return result;
}

std::string AttrRead(const std::string& snapshot) {
    return "ORVAShareSnapAttrGet(share:photos, " + snapshot + ", desc, 256)";
}

// The method's calls up to the identity switch with the session.
std::vector<std::string> Checks(const std::string& privilegePath) {
    return {
        "WfmLibUGIDSet(null, alice)",
        "CheckShareListPrivilege(alice, " + std::string(kSession) + ", " +
            privilegePath + ")",
        "WfmLibUGIDSet(" + std::string(kSession) + ", alice)",
    };
}

// The calls of a listing that gets as far as the snapshot list, without
// the description reads and the releases.
std::vector<std::string> ListingCalls() {
    std::vector<std::string> calls = Checks("/photos");
    calls.insert(
        calls.end(),
        {
            "ORVAShareGet(photos)",
            "ORVABtrfsIsSubVol(" + std::string(kRealPath) + ")",
            "DRAVShareSnapshotBrowsingStatusGet(share:photos)",
            "DRAVCSzListAlloc(256)",
            "ORVAShareSnapSelectorAdd(null, ORVAShareSnapAttrSelector, "
            "hide==false)",
            "ORVAShareSnapList(share:photos, list#1, selector#1)",
        });
    return calls;
}

class ListTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        request_.method = "list";
        request_.session = kSession;
        request_.params["path"] = "/photos";
        request_.params["real_path"] = kRealPath;
    }
};

TEST_F(ListTest, ListsEverySnapshotInHostOrderWithItsDescription) {
    // Not sorted, and one name twice: the method passes on what the host
    // lists, element for element.
    script().snapshots = {"GMT+08_2024-03-02-02_00", "GMT+08_2024-03-01-02_00",
                          "weekly", "GMT+08_2024-03-01-02_00"};
    script().descs["GMT+08_2024-03-02-02_00"] = {0, "after the upgrade"};
    script().descs["GMT+08_2024-03-01-02_00"] = {0, "before the upgrade"};
    script().descs["weekly"] = {3, "kept for a month"};

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, Items({{"GMT+08_2024-03-02-02_00", "after the upgrade"},
                           {"GMT+08_2024-03-01-02_00", "before the upgrade"},
                           {"weekly", "kept for a month"},
                           {"GMT+08_2024-03-01-02_00", "before the upgrade"}}))
        << doubles::Compact(data);
    EXPECT_EQ(data.getMemberNames(), std::vector<std::string>{"items"});
    for (const Json::Value& item : data["items"]) {
        EXPECT_EQ(item.getMemberNames(),
                  (std::vector<std::string>{"desc", "time"}));
    }

    // The list handle is read after the listing call, which swaps it for a
    // new one: list#2 is what must be released.
    std::vector<std::string> expected = ListingCalls();
    for (const std::string& name : script().snapshots) {
        expected.push_back(AttrRead(name));
    }
    expected.insert(expected.end(),
                    {"ORVAShareFree(share:photos)", "DRAVCSzListFree(list#2)",
                     "ORVAShareSnapEnumFree(selector#1)"});
    EXPECT_EQ(MethodCalls(record()), expected);
    EXPECT_THAT(record().logs, IsEmpty());
    EXPECT_EQ(request_.calls,
              (std::vector<std::string>{"GetLoginUserName", "GetLoginUserName",
                                        "GetAPIMethod", "GetParam(path, \"\")",
                                        "GetParam(real_path, \"\")",
                                        "GetSessionID", "GetSessionID"}));
}

// Every way the listing stops early or answers with an empty list.
struct ListCase {
    const char* name;
    std::function<void(doubles::HostScript&, Json::Value& params)> arrange;
    int code;
    Json::Value data;
    // The method's host calls, releases included.
    std::vector<std::string> calls;
    // The one logged message; empty: nothing is logged.
    std::string log;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> Then(std::vector<std::string> calls,
                              const std::vector<std::string>& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

const std::vector<std::string> kNothingHeld = {"ORVAShareFree(null)",
                                               "DRAVCSzListFree(null)",
                                               "ORVAShareSnapEnumFree(null)"};
const std::vector<std::string> kShareHeld = {"ORVAShareFree(share:photos)",
                                             "DRAVCSzListFree(null)",
                                             "ORVAShareSnapEnumFree(null)"};

std::vector<std::string> UpToShare() {
    return Then(Checks("/photos"), {"ORVAShareGet(photos)"});
}
std::vector<std::string> UpToSubvolume() {
    return Then(UpToShare(),
                {"ORVABtrfsIsSubVol(" + std::string(kRealPath) + ")"});
}
std::vector<std::string> UpToBrowsing() {
    return Then(UpToSubvolume(),
                {"DRAVShareSnapshotBrowsingStatusGet(share:photos)"});
}

std::vector<ListCase> ListCases() {
    const Json::Value none;
    const Json::Value empty = Items({});
    const std::vector<std::string> onlyTheFrame = {
        "WfmLibUGIDSet(null, alice)"};
    return {
        // An empty parameter is refused before anyone is asked anything.
        {"EmptyPath",
         [](doubles::HostScript&, Json::Value& p) { p["path"] = ""; }, 400,
         none, Then(onlyTheFrame, kNothingHeld), ""},
        {"EmptyRealPath",
         [](doubles::HostScript&, Json::Value& p) { p["real_path"] = ""; }, 400,
         none, Then(onlyTheFrame, kNothingHeld), ""},
        {"ShareUnknown",
         [](doubles::HostScript& s, Json::Value&) { s.shareGet = -1; }, 400,
         none, Then(UpToShare(), kNothingHeld), ""},
        {"SubvolumeTestFails",
         [](doubles::HostScript& s, Json::Value&) { s.isSubVol = -1; }, 400,
         none, Then(UpToSubvolume(), kShareHeld), ""},
        // Any negative answer is a failed test, not a subvolume.
        {"SubvolumeTestOtherNegative",
         [](doubles::HostScript& s, Json::Value&) { s.isSubVol = -5; }, 400,
         none, Then(UpToSubvolume(), kShareHeld), ""},
        // An ordinary folder has no snapshots; browsing is not even asked.
        {"NotASubvolume",
         [](doubles::HostScript& s, Json::Value&) { s.isSubVol = 0; }, 0, empty,
         Then(UpToSubvolume(), kShareHeld), ""},
        {"BrowsingStatusFails",
         [](doubles::HostScript& s, Json::Value&) { s.browsingGet = -1; }, 401,
         none, Then(UpToBrowsing(), kShareHeld), ""},
        {"BrowsingDisabled",
         [](doubles::HostScript& s, Json::Value&) { s.browsingStatus = 0; }, 0,
         empty, Then(UpToBrowsing(), kShareHeld), ""},
        {"BrowsingStatusTwo",
         [](doubles::HostScript& s, Json::Value&) { s.browsingStatus = 2; }, 0,
         empty, Then(UpToBrowsing(), kShareHeld), ""},
        {"ListAllocationFails",
         [](doubles::HostScript& s, Json::Value&) { s.listAllocFails = true; },
         401, none,
         Then(UpToBrowsing(),
              {"DRAVCSzListAlloc(256)", "ORVAShareFree(share:photos)",
               "DRAVCSzListFree(null)", "ORVAShareSnapEnumFree(null)"}),
         "Memory Allocation Failed"},
        {"SelectorFails",
         [](doubles::HostScript& s, Json::Value&) { s.selectorAdd = -1; }, 401,
         none,
         Then(UpToBrowsing(),
              {"DRAVCSzListAlloc(256)",
               "ORVAShareSnapSelectorAdd(null, ORVAShareSnapAttrSelector, "
               "hide==false)",
               "ORVAShareFree(share:photos)", "DRAVCSzListFree(list#1)",
               "ORVAShareSnapEnumFree(null)"}),
         ""},
        {"SnapshotListFails",
         [](doubles::HostScript& s, Json::Value&) { s.snapList = -1; }, 401,
         none,
         Then(ListingCalls(),
              {"ORVAShareFree(share:photos)", "DRAVCSzListFree(list#1)",
               "ORVAShareSnapEnumFree(selector#1)"}),
         "Get Snapshot List Failed"},
        {"NoSnapshots",
         [](doubles::HostScript& s, Json::Value&) { s.snapshots.clear(); }, 0,
         empty,
         Then(ListingCalls(),
              {"ORVAShareFree(share:photos)", "DRAVCSzListFree(list#2)",
               "ORVAShareSnapEnumFree(selector#1)"}),
         ""},
    };
}

class ListCaseTest : public ListTest,
                     public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListCaseTest, AnswersAndReleasesEveryHandle) {
    // Snapshots the host would list, so that an empty answer is the
    // method's doing; "NoSnapshots" clears them.
    script().snapshots = {"nightly"};
    script().descs["nightly"] = {0, "nightly"};
    GetParam().arrange(script(), request_.params);

    const auto [code, data] = Serve();

    EXPECT_EQ(code, GetParam().code);
    EXPECT_EQ(data, GetParam().data) << doubles::Compact(data);
    EXPECT_EQ(MethodCalls(record()), GetParam().calls);
    if (GetParam().log.empty()) {
        EXPECT_THAT(record().logs, IsEmpty());
    } else {
        EXPECT_EQ(LoggedMessages(), std::vector<std::string>{GetParam().log});
    }
}

INSTANTIATE_TEST_SUITE_P(List, ListCaseTest, ::testing::ValuesIn(ListCases()),
                         [](const ::testing::TestParamInfo<ListCase>& row) {
                             return std::string(row.param.name);
                         });

// A description that cannot be read is listed as "" for that snapshot
// alone: neither an error nor the text of the snapshot before it.
TEST_F(ListTest, UnreadableDescriptionIsEmptyForThatSnapshotOnly) {
    script().snapshots = {"first", "silent", "unknown", "last"};
    script().descs["first"] = {0, "first text"};
    script().descs["silent"] = {0, "never written", false};  // 0, no write
    // "unknown" has no entry: the read fails.
    script().descs["last"] = {0, "last text"};

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, Items({{"first", "first text"},
                           {"silent", ""},
                           {"unknown", ""},
                           {"last", "last text"}}))
        << doubles::Compact(data);
    EXPECT_THAT(record().logs, IsEmpty());
}

// The host fills at most 255 bytes and a NUL into the 256-byte buffer.
TEST_F(ListTest, DescriptionOf255BytesComesBackWhole) {
    std::string text;
    for (size_t i = 0; i < 255; ++i) text += static_cast<char>('a' + i % 26);
    script().snapshots = {"long", "short"};
    script().descs["long"] = {0, text};
    script().descs["short"] = {0, "x"};

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, Items({{"long", text}, {"short", "x"}}));
}

// A host that fills the whole buffer without a NUL must not make the module
// read past it (the address sanitizer build reports any such read).
TEST_F(ListTest, UnterminatedDescriptionIsReadNoFurtherThanTheBuffer) {
    doubles::SnapshotAttr attr{0, std::string(400, 'x')};
    attr.terminate = false;
    script().snapshots = {"full"};
    script().descs["full"] = attr;

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    const std::string desc = data["items"][0]["desc"].asString();
    EXPECT_LE(desc.size(), 256u);
    EXPECT_EQ(desc, std::string(desc.size(), 'x'));
}

// The share name is "path" less its first character, whatever that is, and
// taken whole; the privilege is checked on "/" and that name.
TEST_F(ListTest, ShareNameIsThePathAfterItsFirstCharacter) {
    struct Named {
        const char* path;
        const char* share;
        const char* privilegePath;
    };
    const Named kNamed[] = {
        {"/", "", "/"},
        {"/photos", "photos", "/photos"},
        {"/photos/sub", "photos/sub", "/photos/sub"},
        {"xphotos", "photos", "/photos"},
    };
    for (const Named& named : kNamed) {
        SCOPED_TRACE(named.path);
        doubles::Record().calls.clear();
        request_.params["path"] = named.path;

        const auto [code, data] = Serve();

        EXPECT_EQ(code, 0);
        EXPECT_EQ(data, Items({}));
        EXPECT_EQ(
            doubles::CallsNamed({"CheckShareListPrivilege", "ORVAShareGet"}),
            (std::vector<std::string>{
                "CheckShareListPrivilege(alice, " + std::string(kSession) +
                    ", " + named.privilegePath + ")",
                "ORVAShareGet(" + std::string(named.share) + ")"}));
        // Only "real_path" is given to the subvolume test.
        EXPECT_EQ(doubles::CallsNamed({"ORVABtrfsIsSubVol"}),
                  std::vector<std::string>{"ORVABtrfsIsSubVol(" +
                                           std::string(kRealPath) + ")"});
    }
}

}  // namespace
