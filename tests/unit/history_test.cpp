// The "history" method: for one file or folder of a share, the modification
// time of its copy in each listed snapshot that holds it. The copies are
// real files in a temporary tree laid out as a share is on the volume:
//
//   <tmp>/outside.txt                      outside the share
//   <tmp>/share/docs/report.txt            the live item
//   <tmp>/share/#snapshot/<name>/docs/...  each snapshot's copy of the share
#include <fcntl.h>
#include <ftw.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace {

using ::testing::IsEmpty;

constexpr char kSession[] = "sess-history-3";
constexpr char kPath[] = "/photos/docs/report.txt";
constexpr char kItem[] = "/docs/report.txt";

// Modification times and their ctime text in UTC.
constexpr time_t kNov2023 = 1700000000;
constexpr char kNov2023Text[] = "Tue Nov 14 22:13:20 2023\n";
constexpr time_t kJan2024 = 1704067200;
constexpr char kJan2024Text[] = "Mon Jan  1 00:00:00 2024\n";
constexpr time_t kJun2024 = 1717245000;
constexpr char kJun2024Text[] = "Sat Jun  1 12:30:00 2024\n";
// The live item's and the outside file's: neither may ever be reported.
constexpr time_t kLive = 1720000000;
constexpr time_t kOutside = 1600000000;
// The first second of the year 10000, which asctime's form cannot hold.
constexpr time_t kYear10000 = 253402300800;

Json::Value History(
    const std::vector<std::pair<std::string, std::string>>& mtimeAndName) {
    Json::Value result(Json::objectValue);
    result["items"] = Json::Value(Json::arrayValue);
    for (const auto& [mtime, name] : mtimeAndName) {
        Json::Value item(Json::objectValue);
        item["mtime"] = mtime;
        item["stime"] = name;
        result["items"].append(item);
    }
    return result;
}

// The method's calls up to the snapshot-directory test, for `path`.
std::vector<std::string> UpToSplit(const std::string& path) {
    const std::string session(kSession);
    return {
        "WfmLibUGIDSet(null, alice)",
        "CheckShareListPrivilege(alice, " + session + ", " + path + ")",
        "WfmLibUGIDSet(" + session + ", alice)",
        "PathInfoFactory::create(alice, " + path + ")",
        "ORVAShareGet(photos)",
        "DRAVShareSnapshotBrowsingStatusGet(share:photos)",
    };
}

std::vector<std::string> Then(std::vector<std::string> calls,
                              const std::vector<std::string>& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

const char kSelectorAdd[] =
    "ORVAShareSnapSelectorAdd(null, ORVAShareSnapAttrSelector, hide==false)";
const char kSnapList[] = "ORVAShareSnapList(share:photos, list#1, selector#1)";
const std::vector<std::string> kShareHeld = {"ORVAShareFree(share:photos)",
                                             "DRAVCSzListFree(null)",
                                             "ORVAShareSnapEnumFree(null)"};
const std::vector<std::string> kAllHeld = {"ORVAShareFree(share:photos)",
                                           "DRAVCSzListFree(list#2)",
                                           "ORVAShareSnapEnumFree(selector#1)"};

// The calls of a request that lists the snapshots and, when some are
// listed, probes them in the folder the listing read.
std::vector<std::string> FullCalls(const std::string& path,
                                   bool listed = true) {
    std::vector<std::string> listing = {"DRAVCSzListAlloc(256)", kSelectorAdd,
                                        kSnapList};
    if (listed) listing.push_back("ORVAShareSnapDirFd(share:photos)");
    return Then(UpToSplit(path), Then(listing, kAllHeld));
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    return std::remove(path);
}

void RemoveTree(const std::string& root) {
    if (root.empty()) return;
    // Depth first and without following links: a link out of the tree must
    // not take anything outside it along.
    nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

class HistoryTest : public ModuleTest {
public:
    // Public, so that the case tables below can build their trees.
    void SetUp() override {
        ModuleTest::SetUp();
        // The ctime text is local time; pin the zone so it is known.
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) savedTz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();

        request_.method = "history";
        request_.session = kSession;
        script().pathInfo.shareName = "photos";
        MakeTree(TempBase());
        Probe(kPath, kItem);
    }

    void TearDown() override {
        RemoveTree(root_);
        if (savedTz_) {
            setenv("TZ", savedTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        ModuleTest::TearDown();
    }

    // A fresh tree below `base`: the share with its live item and empty
    // snapshot directory, and a file outside the share.
    void MakeTree(const std::string& base) {
        RemoveTree(root_);
        std::string pattern = base + "/history-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        root_ = pattern;
        share_ = root_ + "/share";
        script().pathInfo.shareRealPath = share_;
        Dir("share/docs");
        Dir("share/#snapshot");
        File("share/docs/report.txt", kLive);
        File("outside.txt", kOutside);
        script().pathInfo.realPath = share_ + kItem;
    }

    // The request asks about `path`, which the host resolves to `relative`
    // below the share root.
    void Probe(const std::string& path, const std::string& relative) {
        request_.params["path"] = path;
        script().pathInfo.path = path;
        script().pathInfo.realPath = share_ + relative;
    }

    std::string At(const std::string& relative) const {
        return root_ + "/" + relative;
    }

    // Makes the directory and any missing parents.
    void Dir(const std::string& relative) {
        std::string done = root_;
        size_t start = 0;
        while (start <= relative.size()) {
            const size_t end = relative.find('/', start);
            done += "/" + relative.substr(start, end - start);
            if (mkdir(done.c_str(), 0755) != 0) {
                ASSERT_EQ(errno, EEXIST) << done;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }

    void File(const std::string& relative, time_t mtime) {
        const size_t slash = relative.rfind('/');
        if (slash != std::string::npos) Dir(relative.substr(0, slash));
        const int fd =
            open(At(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << At(relative) << ": " << std::strerror(errno);
        close(fd);
        Mtime(relative, mtime);
    }

    // A symbolic link at `relative` holding `target` verbatim; its own
    // mtime is set to kOutside, so that reporting the link instead of what
    // it leads to shows.
    void Link(const std::string& target, const std::string& relative) {
        const size_t slash = relative.rfind('/');
        if (slash != std::string::npos) Dir(relative.substr(0, slash));
        std::remove(At(relative).c_str());
        ASSERT_EQ(symlink(target.c_str(), At(relative).c_str()), 0)
            << At(relative) << ": " << std::strerror(errno);
        SetTimes(relative, kOutside, AT_SYMLINK_NOFOLLOW);
    }

    void Mtime(const std::string& relative, time_t mtime) {
        SetTimes(relative, mtime, 0);
    }

    void SetTimes(const std::string& relative, time_t mtime, int flags) {
        struct timespec times[2];
        times[0].tv_sec = mtime;
        times[0].tv_nsec = 0;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, At(relative).c_str(), times, flags), 0)
            << At(relative) << ": " << std::strerror(errno);
    }

    static std::string Copy(const std::string& name,
                            const std::string& relative = kItem) {
        return "share/#snapshot/" + name + relative;
    }

    // The snapshot `name` holding a copy of the item with `mtime`.
    void Snapshot(const std::string& name, time_t mtime) {
        File(Copy(name), mtime);
    }

    std::string root_;
    std::string share_;
    std::optional<std::string> savedTz_;
};

TEST_F(HistoryTest, OneItemPerSnapshotInListOrder) {
    // Not sorted by name or time: the list's order is the answer's.
    script().snapshots = {"GMT+00_2024-06-01", "GMT+00_2023-11-14",
                          "GMT+00_2024-01-01"};
    Snapshot("GMT+00_2024-06-01", kJun2024);
    Snapshot("GMT+00_2023-11-14", kNov2023);
    Snapshot("GMT+00_2024-01-01", kJan2024);

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, History({{kJun2024Text, "GMT+00_2024-06-01"},
                             {kNov2023Text, "GMT+00_2023-11-14"},
                             {kJan2024Text, "GMT+00_2024-01-01"}}))
        << doubles::Compact(data);
    EXPECT_EQ(data.getMemberNames(), std::vector<std::string>{"items"});
    for (const Json::Value& item : data["items"]) {
        EXPECT_EQ(item.getMemberNames(),
                  (std::vector<std::string>{"mtime", "stime"}));
        const std::string mtime = item["mtime"].asString();
        EXPECT_EQ(mtime.size(), 25u);
        EXPECT_EQ(mtime.back(), '\n');
    }
    // The list handle is read after the listing call, which swaps it for a
    // new one: list#2 is what must be released.
    EXPECT_EQ(MethodCalls(record()), FullCalls(kPath));
    EXPECT_THAT(record().logs, IsEmpty());
}

TEST_F(HistoryTest, UnchangedItemGivesEqualTimesForEachSnapshot) {
    script().snapshots = {"daily-1", "daily-2", "daily-3"};
    for (const std::string& name : script().snapshots) {
        Snapshot(name, kJan2024);
    }

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, History({{kJan2024Text, "daily-1"},
                             {kJan2024Text, "daily-2"},
                             {kJan2024Text, "daily-3"}}))
        << doubles::Compact(data);
}

TEST_F(HistoryTest, MtimeIsInTheLocalTimeZone) {
    setenv("TZ", "JST-9", 1);
    tzset();
    script().snapshots = {"nightly"};
    Snapshot("nightly", kJan2024);

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, History({{"Mon Jan  1 09:00:00 2024\n", "nightly"}}));
}

TEST_F(HistoryTest, SnapshotsWithoutTheItemAreLeftOut) {
    script().snapshots = {"holds", "lacks-file", "no-directory", "holds-too"};
    Snapshot("holds", kNov2023);
    Dir(Copy("lacks-file", "/docs"));
    // "no-directory" is listed but has no directory in "#snapshot".
    Snapshot("holds-too", kJun2024);

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data,
              History({{kNov2023Text, "holds"}, {kJun2024Text, "holds-too"}}))
        << doubles::Compact(data);
    EXPECT_THAT(record().logs, IsEmpty());
}

// The copies are those of the folder the names were read from: a
// "#snapshot" put in its place after the listing is not looked into.
TEST_F(HistoryTest, CopiesAreLookedUpInTheFolderListed) {
    script().snapshots = {"nightly"};
    Snapshot("nightly", kJan2024);
    script().afterList = [this] {
        ASSERT_EQ(std::rename(At("share/#snapshot").c_str(),
                              At("share/listed").c_str()),
                  0);
        Snapshot("nightly", kJun2024);
    };

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, History({{kJan2024Text, "nightly"}}))
        << doubles::Compact(data);
    EXPECT_EQ(MethodCalls(record()), FullCalls(kPath));
}

// No history is a null answer, not an object with an empty "items".
TEST_F(HistoryTest, ItemInNoSnapshotAnswersNull) {
    const std::vector<std::vector<std::string>> kLists = {
        {}, {"lacks-1", "lacks-2"}};
    Dir(Copy("lacks-1", "/docs"));
    Dir(Copy("lacks-2", ""));
    for (const std::vector<std::string>& list : kLists) {
        SCOPED_TRACE(list.size());
        doubles::ResetHost();
        script().pathInfo.shareName = "photos";
        script().pathInfo.shareRealPath = share_;
        Probe(kPath, kItem);
        script().snapshots = list;

        const auto [code, data] = Serve();

        EXPECT_EQ(code, 0);
        EXPECT_TRUE(data.isNull()) << doubles::Compact(data);
        EXPECT_EQ(MethodCalls(record()), FullCalls(kPath, !list.empty()));
    }
}

// What the live item is, for an item the request cannot see: a missing one,
// or one that only a link out of the share would reach. Snapshots still
// holding a copy are not even listed.
struct LiveCase {
    const char* name;
    std::function<void(HistoryTest&)> arrange;
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class HistoryLiveTest : public HistoryTest,
                        public ::testing::WithParamInterface<LiveCase> {};

TEST_P(HistoryLiveTest, UnreachableLiveItemAnswersNullUnlisted) {
    script().snapshots = {"nightly"};
    Snapshot("nightly", kJan2024);
    GetParam().arrange(*this);

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(data.isNull()) << doubles::Compact(data);
    EXPECT_EQ(MethodCalls(record()), Then(UpToSplit(kPath), kShareHeld));
    EXPECT_THAT(record().logs, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    History, HistoryLiveTest,
    ::testing::Values(
        LiveCase{"Missing",
                 [](HistoryTest& tree) {
                     std::remove(tree.At("share/docs/report.txt").c_str());
                 }},
        LiveCase{"DanglingLink",
                 [](HistoryTest& tree) {
                     tree.Link("gone.txt", "share/docs/report.txt");
                 }},
        LiveCase{"AbsoluteLinkOutOfTheShare",
                 [](HistoryTest& tree) {
                     tree.Link(tree.At("outside.txt"), "share/docs/report.txt");
                 }},
        LiveCase{"RelativeLinkOutOfTheShare",
                 [](HistoryTest& tree) {
                     tree.Link("../../outside.txt", "share/docs/report.txt");
                 }},
        // The kernel refuses every absolute link below the share root, even
        // one that names a file inside it.
        LiveCase{"AbsoluteLinkInsideTheShare",
                 [](HistoryTest& tree) {
                     tree.File("share/docs/real.txt", kLive);
                     tree.Link(tree.At("share/docs/real.txt"),
                               "share/docs/report.txt");
                 }},
        LiveCase{"DirectoryLinkOutOfTheShare",
                 [](HistoryTest& tree) {
                     tree.File("elsewhere/report.txt", kOutside);
                     std::remove(tree.At("share/docs/report.txt").c_str());
                     std::remove(tree.At("share/docs").c_str());
                     tree.Link("../elsewhere", "share/docs");
                 }},
        LiveCase{"AbsoluteDirectoryLinkOutOfTheShare",
                 [](HistoryTest& tree) {
                     tree.File("elsewhere/report.txt", kOutside);
                     std::remove(tree.At("share/docs/report.txt").c_str());
                     std::remove(tree.At("share/docs").c_str());
                     tree.Link(tree.At("elsewhere"), "share/docs");
                 }}),
    [](const ::testing::TestParamInfo<LiveCase>& row) {
        return std::string(row.param.name);
    });

// A relative link that stays inside the share is followed as stat follows
// it, and the snapshots are probed at the request's own path.
TEST_F(HistoryTest, RelativeLiveLinkInsideTheShareIsFollowed) {
    File("share/archive/report-v2.txt", kLive);
    Link("../archive/report-v2.txt", "share/docs/report.txt");
    script().snapshots = {"nightly"};
    Snapshot("nightly", kJan2024);

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, History({{kJan2024Text, "nightly"}}))
        << doubles::Compact(data);
}

// One snapshot's copy, between two ordinary snapshots "before" and "after":
// a link that leads out of that snapshot's copy of the share makes it hold
// no copy; one that stays inside reports what it leads to.
struct CopyCase {
    const char* name;
    std::function<void(HistoryTest&)> arrange;
    // The "mtime" of the middle snapshot; none: it is left out.
    std::optional<std::string> mtime;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class HistoryCopyTest : public HistoryTest,
                        public ::testing::WithParamInterface<CopyCase> {};

TEST_P(HistoryCopyTest, LinksMayNotLeadOutOfTheSnapshotsCopy) {
    script().snapshots = {"before", "middle", "after"};
    Snapshot("before", kNov2023);
    Snapshot("after", kJun2024);
    GetParam().arrange(*this);

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    std::vector<std::pair<std::string, std::string>> expected = {
        {kNov2023Text, "before"}};
    if (GetParam().mtime) expected.push_back({*GetParam().mtime, "middle"});
    expected.push_back({kJun2024Text, "after"});
    EXPECT_EQ(data, History(expected)) << doubles::Compact(data);
    EXPECT_THAT(record().logs, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    History, HistoryCopyTest,
    ::testing::Values(
        CopyCase{
            "OrdinaryCopy",
            [](HistoryTest& tree) { tree.File(tree.Copy("middle"), kJan2024); },
            kJan2024Text},
        CopyCase{"RelativeLinkInsideTheCopy",
                 [](HistoryTest& tree) {
                     tree.File(tree.Copy("middle", "/old/report.txt"),
                               kJan2024);
                     tree.Link("../old/report.txt", tree.Copy("middle"));
                 },
                 kJan2024Text},
        CopyCase{"RelativeLinkToTheLiveShare",
                 [](HistoryTest& tree) {
                     tree.Link("../../../docs/report.txt", tree.Copy("middle"));
                 },
                 std::nullopt},
        CopyCase{"RelativeLinkOutOfTheShare",
                 [](HistoryTest& tree) {
                     tree.Link("../../../../outside.txt", tree.Copy("middle"));
                 },
                 std::nullopt},
        CopyCase{"RelativeLinkToAnotherSnapshot",
                 [](HistoryTest& tree) {
                     tree.Link("../../before/docs/report.txt",
                               tree.Copy("middle"));
                 },
                 std::nullopt},
        CopyCase{"AbsoluteLinkToTheLiveShare",
                 [](HistoryTest& tree) {
                     tree.Link(tree.At("share/docs/report.txt"),
                               tree.Copy("middle"));
                 },
                 std::nullopt},
        CopyCase{"DirectoryLinkInsideTheCopy",
                 [](HistoryTest& tree) {
                     tree.File(tree.Copy("middle", "/moved/report.txt"),
                               kJan2024);
                     tree.Link("moved", tree.Copy("middle", "/docs"));
                 },
                 kJan2024Text},
        CopyCase{"DirectoryLinkToTheLiveShare",
                 [](HistoryTest& tree) {
                     tree.Link("../../docs", tree.Copy("middle", "/docs"));
                 },
                 std::nullopt},
        CopyCase{"AbsoluteDirectoryLinkOutOfTheShare",
                 [](HistoryTest& tree) {
                     tree.File("elsewhere/report.txt", kOutside);
                     tree.Link(tree.At("elsewhere"),
                               tree.Copy("middle", "/docs"));
                 },
                 std::nullopt},
        // A planted "#snapshot/<name>" that leads back to the share root
        // would pass the live item off as a snapshot's copy.
        CopyCase{
            "SnapshotDirectoryLinkToTheShareRoot",
            [](HistoryTest& tree) { tree.Link("..", tree.Copy("middle", "")); },
            std::nullopt}),
    [](const ::testing::TestParamInfo<CopyCase>& row) {
        return std::string(row.param.name);
    });

// A path that names only the share probes each snapshot's copy of the share
// root.
TEST_F(HistoryTest, ShareRootProbesEachSnapshotsRoot) {
    Probe("/photos", "");
    script().snapshots = {"first", "second"};
    Dir(Copy("first", "/docs"));
    Dir(Copy("second", "/docs"));
    // Last, since filling a directory changes its mtime.
    Mtime(Copy("first", ""), kNov2023);
    Mtime(Copy("second", ""), kJun2024);
    Mtime("share", kLive);

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data,
              History({{kNov2023Text, "first"}, {kJun2024Text, "second"}}))
        << doubles::Compact(data);
    EXPECT_EQ(MethodCalls(record()), FullCalls("/photos"));
}

// An item inside the snapshot directory is refused once every earlier step
// has passed; only the path's second component counts, exactly.
TEST_F(HistoryTest, SnapshotDirectoryAsSecondComponentIsRefused) {
    struct Probed {
        const char* path;
        bool refused;
    };
    const Probed kProbed[] = {
        {"/photos/#snapshot/nightly/docs/report.txt", true},
        {"/photos//#snapshot/nightly", true},
        {"/photos/#snapshot", true},
        {"/photos/#snapshot/", true},
        {"//photos/#snapshot/nightly", true},
        {"/photos/#Snapshot/nightly", false},
        {"/photos/#snapshots", false},
        {"/photos/docs/#snapshot", false},
    };
    for (const Probed& probed : kProbed) {
        SCOPED_TRACE(probed.path);
        doubles::ResetHost();
        script().pathInfo.shareName = "photos";
        script().pathInfo.shareRealPath = share_;
        // The resolved item exists, so nothing else would stop the request.
        Probe(probed.path, kItem);
        script().snapshots = {"nightly"};
        Snapshot("nightly", kJan2024);

        const auto [code, data] = Serve();

        if (probed.refused) {
            EXPECT_EQ(code, 400);
            EXPECT_TRUE(data.isNull()) << doubles::Compact(data);
            EXPECT_EQ(MethodCalls(record()),
                      Then(UpToSplit(probed.path), kShareHeld));
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(data, History({{kJan2024Text, "nightly"}}));
        }
        EXPECT_THAT(record().logs, IsEmpty());
    }
}

// Every failure after the path checks, each releasing the three handles
// once, in order.
struct FailureCase {
    const char* name;
    void (*arrange)(doubles::HostScript&);
    int code;
    // The method's host calls, releases included.
    std::vector<std::string> calls;
    // The one logged message; empty: nothing is logged.
    std::string log;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::vector<FailureCase> FailureCases() {
    const std::vector<std::string> upToBrowsing = UpToSplit(kPath);
    std::vector<std::string> upToShare = upToBrowsing;
    upToShare.pop_back();
    const std::vector<std::string> nothingHeld = {
        "ORVAShareFree(null)", "DRAVCSzListFree(null)",
        "ORVAShareSnapEnumFree(null)"};
    return {
        {"ShareUnknown", [](doubles::HostScript& s) { s.shareGet = -1; }, 400,
         Then(upToShare, nothingHeld), ""},
        {"BrowsingStatusFails",
         [](doubles::HostScript& s) { s.browsingGet = -1; }, 401,
         Then(upToBrowsing, kShareHeld), ""},
        {"BrowsingDisabled",
         [](doubles::HostScript& s) { s.browsingStatus = 0; }, 400,
         Then(upToBrowsing, kShareHeld), ""},
        {"BrowsingStatusTwo",
         [](doubles::HostScript& s) { s.browsingStatus = 2; }, 400,
         Then(upToBrowsing, kShareHeld), ""},
        {"ListAllocationFails",
         [](doubles::HostScript& s) { s.listAllocFails = true; }, 401,
         Then(UpToSplit(kPath), Then({"DRAVCSzListAlloc(256)"}, kShareHeld)),
         "Memory Allocation Failed"},
        {"SelectorFails", [](doubles::HostScript& s) { s.selectorAdd = -1; },
         401,
         Then(UpToSplit(kPath),
              {"DRAVCSzListAlloc(256)", kSelectorAdd,
               "ORVAShareFree(share:photos)", "DRAVCSzListFree(list#1)",
               "ORVAShareSnapEnumFree(null)"}),
         ""},
        {"SnapshotListFails", [](doubles::HostScript& s) { s.snapList = -1; },
         401,
         Then(UpToSplit(kPath),
              {"DRAVCSzListAlloc(256)", kSelectorAdd, kSnapList,
               "ORVAShareFree(share:photos)", "DRAVCSzListFree(list#1)",
               "ORVAShareSnapEnumFree(selector#1)"}),
         "Get Snapshot List Failed"},
    };
}

class HistoryFailureTest : public HistoryTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HistoryFailureTest, StopsWithCodeAndReleasesEveryHandle) {
    script().snapshots = {"nightly"};
    Snapshot("nightly", kJan2024);
    GetParam().arrange(script());

    const auto [code, data] = Serve();

    EXPECT_EQ(code, GetParam().code);
    EXPECT_TRUE(data.isNull()) << doubles::Compact(data);
    EXPECT_EQ(MethodCalls(record()), GetParam().calls);
    if (GetParam().log.empty()) {
        EXPECT_THAT(record().logs, IsEmpty());
    } else {
        EXPECT_EQ(LoggedMessages(), std::vector<std::string>{GetParam().log});
    }
}

INSTANTIATE_TEST_SUITE_P(History, HistoryFailureTest,
                         ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& row) {
                             return std::string(row.param.name);
                         });

// Whether the file system under `root` keeps a modification time in the
// year 10000 (ext4 clamps its times to the year 2446).
bool StoresYear10000(const std::string& root) {
    const std::string probe = root + "/year-10000";
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    struct timespec times[2] = {{kYear10000, 0}, {kYear10000, 0}};
    struct stat st;
    const bool stored = futimens(fd, times) == 0 && fstat(fd, &st) == 0 &&
                        st.st_mtime == kYear10000;
    close(fd);
    std::remove(probe.c_str());
    return stored;
}

// "mtime" is ctime's text in every year a file can carry: before 1970,
// past 9999 (where ctime_r has none) and far beyond. ctime itself, called
// here where nothing else uses its buffer, says what the text must be.
TEST_F(HistoryTest, MtimeIsCtimesTextInEveryYear) {
    if (!StoresYear10000(root_)) {
        // tmpfs keeps 64-bit seconds.
        struct stat st;
        if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) {
            MakeTree("/dev/shm");
            Probe(kPath, kItem);
        }
    }
    if (!StoresYear10000(root_)) {
        GTEST_SKIP() << "no file system at hand stores a modification time "
                        "in the year 10000";
    }
    const time_t kTimes[] = {
        -1,                      // Wed Dec 31 23:59:59 1969
        kYear10000,              // Sat Jan  1 00:00:00 10000
        kYear10000 + 86399,      // its last second
        253402300800LL * 9 + 7,  // the year 82000 or so
        -62167219200LL - 86400,  // the last day of the year -1
    };
    std::vector<std::pair<std::string, std::string>> expected;
    for (size_t i = 0; i < std::size(kTimes); ++i) {
        const std::string name = "t" + std::to_string(i);
        script().snapshots.push_back(name);
        Snapshot(name, kTimes[i]);
        const char* text = std::ctime(&kTimes[i]);
        ASSERT_NE(text, nullptr) << kTimes[i];
        expected.emplace_back(text, name);
    }
    EXPECT_EQ(expected[1].first, "Sat Jan  1 00:00:00 10000\n");

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, History(expected)) << doubles::Compact(data);
}

}  // namespace
