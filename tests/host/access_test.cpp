// Who may list what, and how a request path becomes a real path: the
// access rules of the shares' lists, the privilege check the module asks
// before it touches a path, and path resolution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <orva/share.h>
#include <orva/wfm.h>

#include "context/process_context.h"
#include "shares/share_path.h"
#include "wfm/wfm_error.h"

namespace orva {
namespace {

// alice has this gid as a supplementary group and dave has it as his primary gid, so one "staff"
// entry tests both ways of belonging to a group.
constexpr gid_t kStaff = 5100;
constexpr gid_t kOps = 5200;

// The three users differ in how they get their groups: alice is in staff and ops through
// supplementary gids, dave is in staff through his primary gid alone, and bob is in neither
// configured group. The access tables below rest on these memberships, so a change here changes
// what their rows prove.
Config Users() {
    Config config;
    config.users.push_back({"alice", 5001, 5001, {kStaff, kOps}, ""});
    config.users.push_back({"bob", 5002, 5002, {}, ""});
    config.users.push_back({"dave", 5003, kStaff, {}, ""});  // staff is his primary group
    config.groups.push_back({"staff", kStaff});
    config.groups.push_back({"ops", kOps});
    return config;
}

// An entry names either a user or a group and leaves the other name empty; these two helpers keep
// the tables from mixing the two up.
AclEntry User(const char* name, Access access) { return {name, "", access}; }
AclEntry Group(const char* name, Access access) { return {"", name, access}; }

constexpr Access kNone = Access::None;
constexpr Access kRo = Access::ReadOnly;
constexpr Access kRw = Access::ReadWrite;

// The rows pin down how entries combine. A None for the user himself decides the result wherever
// it stands in the list. Without one, the best matching grant wins, so alice with ReadOnly as user
// and ReadWrite through staff gets ReadWrite. A None for a group takes nothing away from another
// grant, and a list with no matching entry gives None.
TEST(AccessOfTest, AppliesTheRulesOfTheAccessList) {
    const struct {
        const char* what;
        const char* user;
        std::vector<AclEntry> acl;
        Access expected;
    } kCases[] = {
        {"user grant ro", "alice", {User("alice", kRo)}, kRo},
        {"user grant rw", "alice", {User("alice", kRw)}, kRw},
        {"group via primary gid", "dave", {Group("staff", kRo)}, kRo},
        {"group via supplementary group", "alice", {Group("ops", kRw)}, kRw},
        {"best of user and group", "alice", {User("alice", kRo), Group("staff", kRw)}, kRw},
        {"best of group and user", "alice", {Group("staff", kRo), User("alice", kRw)}, kRw},
        {"best of two groups", "alice", {Group("staff", kRo), Group("ops", kRw)}, kRw},
        {"user none before a group grant",
         "alice",
         {User("alice", kNone), Group("staff", kRw)},
         kNone},
        {"user none after a group grant",
         "alice",
         {Group("staff", kRw), Group("ops", kRo), User("alice", kNone)},
         kNone},
        {"group none after a user grant",
         "alice",
         {User("alice", kRo), Group("staff", kNone)},
         kRo},
        {"group none before a user grant",
         "alice",
         {Group("staff", kNone), User("alice", kRw)},
         kRw},
        {"group none beside a group grant",
         "alice",
         {Group("staff", kNone), Group("ops", kRo)},
         kRo},
        {"another user's none", "alice", {User("bob", kNone), Group("staff", kRo)}, kRo},
        {"a group the user is not in", "dave", {Group("ops", kRw)}, kNone},
        {"only another user's grant", "alice", {User("bob", kRw)}, kNone},
        {"a grant to an unconfigured group", "alice", {Group("admins", kRw)}, kNone},
        {"no entries", "bob", {}, kNone},
    };
    const Config config = Users();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ShareEntry share;
        share.name = "photos";
        share.acl = c.acl;
        // FindUser's result is dereferenced without a check, so a new row must name a user that
        // Users() configures.
        EXPECT_EQ(AccessOf(config, *config.FindUser(c.user), share), c.expected);
    }
}

// Shares for the request tests; their paths need not exist, nothing here
// looks at the disk.
Config Shares() {
    // Seen from alice, the shares cover the outcomes the privilege test needs: photos is granted
    // to her by name, docs through staff, private is closed because her own None beats the staff
    // grant, and empty has no entries at all. bob's grant on photos is there so that a refusal for
    // him can come from the request's identity and not from the list.
    Config config = Users();
    config.shares.push_back({"photos",
                             "/vol/photos",
                             SnapshotBackend::Btrfs,
                             false,
                             {User("alice", kRw), User("bob", kRw)},
                             {}});
    config.shares.push_back(
        {"docs", "/vol/docs", SnapshotBackend::Btrfs, false, {Group("staff", kRo)}, {}});
    config.shares.push_back({"private",
                             "/vol/private",
                             SnapshotBackend::Btrfs,
                             false,
                             {Group("staff", kRw), User("alice", kNone)},
                             {}});
    config.shares.push_back({"empty", "/vol/empty", SnapshotBackend::Btrfs, false, {}, {}});
    return config;
}

// Each test runs inside a request of alice with session-a, on the shares above. The configuration,
// the request and the last error are set through free functions and not held in the fixture, so
// they have to be put back between tests.
class RequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallConfig(Shares());
        BeginRequest({"alice", "session-a"});
        // Clears the last error, so that a code left by an earlier test is not taken for one of
        // this test.
        SetWfmError(kWfmOk);
    }
    void TearDown() override {
        EndRequest();
        // An empty configuration replaces the shares, so a later test cannot find them by
        // accident.
        InstallConfig(Config{});
    }
};

// The check has to say yes on three counts: user and session are both those of the running
// request, the path is absolute and stays in one configured share, and that share's list grants at
// least ReadOnly. The rows break one count at a time; "/photosX" shows that the share name is
// compared as a whole component and not as a prefix.
TEST_F(RequestTest, ListPrivilegeOnlyForTheRequestsOwnPairAndAGrant) {
    const struct {
        const char* user;
        const char* session;
        const char* path;
        bool allowed;
    } kCases[] = {
        {"alice", "session-a", "/photos", true},
        {"alice", "session-a", "/photos/", true},
        {"alice", "session-a", "/photos/dir/file", true},
        {"alice", "session-a", "//photos//x", true},
        {"alice", "session-a", "/docs/a", true},  // ro through a group
        {"alice", "session-a", "/private/a", false},
        {"alice", "session-a", "/empty", false},
        {"alice", "session-a", "/nosuch", false},
        {"alice", "session-a", "/photosX", false},
        {"alice", "session-a", "/photos/../private", false},
        {"alice", "session-a", "", false},
        {"alice", "session-a", "photos", false},
        {"alice", "session-a", "photos/a", false},
        {"alice", "session-a", "/", false},
        {"alice", "session-a", nullptr, false},
        // bob may list photos, but this is not his request.
        {"bob", "session-a", "/photos", false},
        {"bob", "session-b", "/photos", false},
        {"alice", "session-b", "/photos", false},
        {"alice", "", "/photos", false},
        {"alice", nullptr, "/photos", false},
        {nullptr, "session-a", "/photos", false},
    };
    for (const auto& c : kCases) {
        // Null arguments are real cases here, and building a std::string from a null pointer is
        // undefined, so the trace puts a word in their place.
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + " " +
                     (c.session ? c.session : "(null)") + " " + (c.path ? c.path : "(null)"));
        EXPECT_EQ(CheckShareListPrivilege(c.user, c.session, c.path) != 0, c.allowed);
    }
}

TEST_F(RequestTest, ListPrivilegeNeedsARequestInProgress) {
    // The same three arguments must be granted first; otherwise the refusal below could have some
    // other cause than the ended request.
    ASSERT_NE(CheckShareListPrivilege("alice", "session-a", "/photos"), 0);
    // TearDown ends the request once more, so EndRequest must bear a call when none is in
    // progress.
    EndRequest();
    EXPECT_EQ(CheckShareListPrivilege("alice", "session-a", "/photos"), 0);
}

// The real path is the share's real path followed by the relative path. For "//photos//a" the
// empty components drop out, leaving share "photos" and relative path "/a", hence "/vol/photos/a".
// The share's root gives an empty relative path and an empty file name, with or without a slash at
// the end.
TEST_F(RequestTest, ResolvesAPathInsideItsShare) {
    const struct {
        const char* path;
        const char* realPath;
        const char* relativePath;
        const char* fileName;
    } kCases[] = {
        {"/photos/a/b", "/vol/photos/a/b", "/a/b", "b"},
        {"/photos", "/vol/photos", "", ""},
        {"/photos/", "/vol/photos", "", ""},
        {"//photos//a", "/vol/photos/a", "/a", "a"},
        {"/photos/not/there/", "/vol/photos/not/there", "/not/there", "there"},
        // Only "." and ".." themselves climb; names that start with dots do not.
        {"/photos/.../..a/.b", "/vol/photos/.../..a/.b", "/.../..a/.b", ".b"},
        {"/photos/#snapshot/s1/a", "/vol/photos/#snapshot/s1/a", "/#snapshot/s1/a", "a"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        PathInfo info;
        // create returns non-zero for success, the reverse of the usual C convention.
        ASSERT_NE(PathInfoFactory::create("alice", c.path, info), 0);
        // The path is kept as the caller wrote it, doubled slashes included; the other fields hold
        // the cleaned form.
        EXPECT_EQ(info.path, c.path);
        EXPECT_EQ(info.sharePath, "/photos");
        EXPECT_EQ(info.realPath, c.realPath);
        EXPECT_EQ(info.shareName, "photos");
        EXPECT_EQ(info.relativePath, c.relativePath);
        EXPECT_EQ(info.shareRealPath, "/vol/photos");
        EXPECT_EQ(info.fileName, c.fileName);
    }
}

// The dot check comes before the share lookup: "/./photos" and "/.." report the dot component and
// not an unknown share. "/photos/a/../../docs" is refused as well, and not folded into "/docs",
// which alice could list.
TEST_F(RequestTest, RefusesPathsWithDistinctCodes) {
    const struct {
        // A std::string and not a C string, because two rows carry a NUL byte. Their lengths are
        // given by hand: "/photos/a", the NUL and "b" make 11 bytes, and without the count the
        // text would end at the NUL and look like a valid path.
        std::string path;
        int code;
    } kCases[] = {
        {"", kWfmBadPath},
        {"photos/a", kWfmBadPath},
        {std::string("/photos/a\0b", 11), kWfmBadPath},
        {std::string("/photos\0", 8), kWfmBadPath},
        {"/photos/./a", kWfmDotComponent},
        {"/photos/a/..", kWfmDotComponent},
        {"/photos/a/../../docs", kWfmDotComponent},
        {"/./photos", kWfmDotComponent},
        {"/../vol/photos", kWfmDotComponent},
        {"/..", kWfmDotComponent},
        {"/nosuch/a", kWfmUnknownShare},
        {"/photosX", kWfmUnknownShare},
        {"/", kWfmUnknownShare},
        {"//", kWfmUnknownShare},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        PathInfo info;
        // A mark that must survive, showing that a refused path leaves the caller's PathInfo
        // alone.
        info.realPath = "untouched";
        // Reset for each row, or the code of the row before could satisfy the check when create
        // sets none.
        SetWfmError(kWfmOk);
        EXPECT_EQ(PathInfoFactory::create("alice", c.path, info), 0);
        EXPECT_EQ(WfmLibGetErr(), c.code);
        EXPECT_EQ(info.realPath, "untouched");
    }
}

}  // namespace
}  // namespace orva
