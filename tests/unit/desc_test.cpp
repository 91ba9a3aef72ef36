// The "desc" method: one snapshot's stored description, the snapshot named
// by the last element of the path, inside the share the path resolves to.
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

constexpr char kSession[] = "sess-desc-9";
constexpr char kSnapshot[] = "GMT+08_2024-03-01-02_00";
const std::string kPath = std::string("/photos/#snapshot/") + kSnapshot;
const std::string kRealPath =
    std::string("/volume1/photos/#snapshot/") + kSnapshot;

Json::Value DescResult(const std::string& text) {
    Json::Value result(Json::objectValue);
    result["desc"] = text;
    return result;
}

class DescTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        request_.method = "desc";
        request_.session = kSession;
        request_.params["path"] = kPath;
        script().pathInfo.path = kPath;
        script().pathInfo.sharePath = "/photos";
        script().pathInfo.realPath = kRealPath;
        script().pathInfo.shareName = "photos";
        script().pathInfo.shareRealPath = "/volume1/photos";
        script().descs[kSnapshot] = {0, "before the upgrade"};
    }

    // The method's host calls up to and including the path resolution, for
    // the path the request carries.
    std::vector<std::string> ChecksFor(const std::string& path) const {
        return {
            "WfmLibUGIDSet(null, alice)",
            "ParseToArray(" + path + ", /, false)",
            "CheckShareListPrivilege(alice, " + std::string(kSession) + ", " +
                path + ")",
            "WfmLibUGIDSet(" + std::string(kSession) + ", alice)",
            "PathInfoFactory::create(alice, " + path + ")",
        };
    }
};

TEST_F(DescTest, ReadsTheSnapshotsDescription) {
    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, DescResult("before the upgrade")) << doubles::Compact(data);
    EXPECT_EQ(data.getMemberNames(), std::vector<std::string>{"desc"});

    std::vector<std::string> expected = ChecksFor(kPath);
    expected.insert(expected.end(),
                    {
                        "ORVAShareGet(photos)",
                        "ORVABtrfsIsSubVol(" + kRealPath + ")",
                        "ORVAShareSnapAttrGet(share:photos, " +
                            std::string(kSnapshot) + ", desc, 256)",
                        "ORVAShareFree(share:photos)",
                    });
    EXPECT_EQ(MethodCalls(record()), expected);
    EXPECT_THAT(record().logs, ::testing::IsEmpty());
}

TEST_F(DescTest, VersionsOneAndTwoAnswerAlike) {
    const auto first = Serve(1);
    const std::vector<std::string> firstCalls = record().calls;
    doubles::Record().calls.clear();

    const auto second = Serve(2);

    EXPECT_EQ(first.first, 0);
    EXPECT_EQ(second, first) << doubles::Compact(second.second);
    EXPECT_EQ(record().calls, firstCalls);
}

// What the method does after the path checks have passed, when a later
// step gives out, and for paths that name no snapshot.
struct DescCase {
    const char* name;
    std::function<void(doubles::HostScript&, Json::Value& params)> arrange;
    int code;
    Json::Value data;
    // The host calls after the path resolution.
    std::vector<std::string> tail;
};

void PrintTo(const DescCase& c, std::ostream* os) { *os << c.name; }

const std::string kAttrRead = "ORVAShareSnapAttrGet(share:photos, " +
                              std::string(kSnapshot) + ", desc, 256)";
const std::string kSubVolTest = "ORVABtrfsIsSubVol(" + kRealPath + ")";

std::vector<DescCase> DescCases() {
    return {
        {"ShareUnknown",
         [](doubles::HostScript& s, Json::Value&) { s.shareGet = -1; },
         400,
         Json::Value(),
         {"ORVAShareGet(photos)", "ORVAShareFree(null)"}},
        // An ordinary folder: no attribute is read for it.
        {"NotASubvolume",
         [](doubles::HostScript& s, Json::Value&) { s.isSubVol = 0; },
         400,
         Json::Value(),
         {"ORVAShareGet(photos)", kSubVolTest, "ORVAShareFree(share:photos)"}},
        {"SubvolumeTestFails",
         [](doubles::HostScript& s, Json::Value&) { s.isSubVol = -1; },
         400,
         Json::Value(),
         {"ORVAShareGet(photos)", kSubVolTest, "ORVAShareFree(share:photos)"}},
        // A path of nothing but separators has no last element to name a
        // snapshot by.
        {"OnlySlash",
         [](doubles::HostScript&, Json::Value& p) { p["path"] = "/"; },
         400,
         Json::Value(),
         {"ORVAShareGet(photos)", kSubVolTest, "ORVAShareFree(share:photos)"}},
        {"OnlySlashes",
         [](doubles::HostScript&, Json::Value& p) { p["path"] = "///"; },
         400,
         Json::Value(),
         {"ORVAShareGet(photos)", kSubVolTest, "ORVAShareFree(share:photos)"}},
        // A description that cannot be read is an empty one, not an error.
        {"ReadFails",
         [](doubles::HostScript& s, Json::Value&) { s.descs.clear(); },
         0,
         DescResult(""),
         {"ORVAShareGet(photos)", kSubVolTest, kAttrRead,
          "ORVAShareFree(share:photos)"}},
        {"ReadWritesNothing",
         [](doubles::HostScript& s, Json::Value&) {
             s.descs[kSnapshot] = {0, "stale", false};
         },
         0,
         DescResult(""),
         {"ORVAShareGet(photos)", kSubVolTest, kAttrRead,
          "ORVAShareFree(share:photos)"}},
        // Any result of 0 or more is a successful read.
        {"ReadReturnsPositive",
         [](doubles::HostScript& s, Json::Value&) {
             s.descs[kSnapshot] = {7, "nightly"};
         },
         0,
         DescResult("nightly"),
         {"ORVAShareGet(photos)", kSubVolTest, kAttrRead,
          "ORVAShareFree(share:photos)"}},
    };
}

class DescCaseTest : public DescTest,
                     public ::testing::WithParamInterface<DescCase> {};

TEST_P(DescCaseTest, AnswersAndReleasesTheShare) {
    GetParam().arrange(script(), request_.params);

    const auto [code, data] = Serve();

    EXPECT_EQ(code, GetParam().code);
    EXPECT_EQ(data, GetParam().data) << doubles::Compact(data);
    std::vector<std::string> expected =
        ChecksFor(request_.params["path"].asString());
    expected.insert(expected.end(), GetParam().tail.begin(),
                    GetParam().tail.end());
    EXPECT_EQ(MethodCalls(record()), expected);
    EXPECT_THAT(record().logs, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Desc, DescCaseTest, ::testing::ValuesIn(DescCases()),
                         [](const ::testing::TestParamInfo<DescCase>& row) {
                             return std::string(row.param.name);
                         });

// The host writes at most 255 bytes and a NUL into the 256-byte buffer.
TEST_F(DescTest, DescriptionUpToTheBufferComesBackWhole) {
    struct Length {
        size_t stored;
        size_t returned;
    };
    for (const Length length : {Length{255, 255}, Length{300, 255}}) {
        SCOPED_TRACE(length.stored);
        std::string text;
        for (size_t i = 0; i < length.stored; ++i) {
            text += static_cast<char>('a' + i % 26);
        }
        script().descs[kSnapshot] = {0, text};

        const auto [code, data] = Serve();

        EXPECT_EQ(code, 0);
        EXPECT_EQ(data, DescResult(text.substr(0, length.returned)));
    }
}

// A host that fills the whole buffer and writes no NUL must not make the
// module read past it (the address sanitizer build reports any such read).
TEST_F(DescTest, UnterminatedBufferIsReadNoFurtherThanItsSize) {
    const std::string text(400, 'x');
    doubles::SnapshotAttr attr{0, text};
    attr.terminate = false;
    script().descs[kSnapshot] = attr;

    const auto [code, data] = Serve();

    EXPECT_EQ(code, 0);
    const std::string desc = data["desc"].asString();
    EXPECT_LE(desc.size(), 256u);
    EXPECT_EQ(desc, text.substr(0, desc.size()));
}

// The snapshot is whatever the path's last element names, in whatever share
// the path resolved to; the two are not compared.
TEST_F(DescTest, SnapshotIsTheLastPathElementInTheResolvedShare) {
    script().pathInfo.shareName = "archive";
    struct Named {
        const char* path;
        const char* snapshot;
    };
    const Named kNamed[] = {
        {"/photos/#snapshot/nightly", "nightly"},
        {"/photos/#snapshot/nightly/", "nightly"},
        {"/photos//snap B", "snap B"},
        {"weekly", "weekly"},
        {"/photos/#snapshot/Ünïcødé 2024", "Ünïcødé 2024"},
    };
    for (const Named& named : kNamed) {
        SCOPED_TRACE(named.path);
        doubles::Record().calls.clear();
        request_.params["path"] = named.path;
        script().descs[named.snapshot] = {0, std::string("of ") + named.path};

        const auto [code, data] = Serve();

        EXPECT_EQ(code, 0);
        EXPECT_EQ(data, DescResult(std::string("of ") + named.path));
        EXPECT_EQ(doubles::CallsNamed({"ORVAShareGet", "ORVAShareSnapAttrGet"}),
                  (std::vector<std::string>{
                      "ORVAShareGet(archive)",
                      "ORVAShareSnapAttrGet(share:archive, " +
                          std::string(named.snapshot) + ", desc, 256)"}));
    }
}

}  // namespace
