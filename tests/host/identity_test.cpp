// The identity switch a module makes for a request, the host's way back,
// and the file manager's small services. Real uids and real permission
// checks: the switch tests run as root.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <orva/wfm.h>

#include "context/process_context.h"
#include "identity/identity.h"
#include "scratch.h"
#include "wfm/wfm_error.h"

namespace orva {
namespace {

using ::testing::HasSubstr;
using testing::ScratchDir;
using ::testing::StartsWith;

constexpr uid_t kAlice = 5001;
constexpr uid_t kBob = 5002;
constexpr gid_t kStaff = 5100;
constexpr gid_t kOps = 5200;

Config TestConfig() {
    Config config;
    config.users.push_back({"alice", kAlice, kAlice, {kStaff, kOps}, ""});
    config.users.push_back({"bob", kBob, kBob, {kStaff}, ""});
    return config;
}

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "switching to other uids needs root";
        asRoot_ = true;
        ASSERT_TRUE(scratch_.ok());
        before_ = ReadProcessIdentity();
        InstallConfig(TestConfig());
        BeginRequest({"alice", "session-a"});
        SetWfmError(kWfmOk);
    }
    void TearDown() override {
        if (!asRoot_) return;
        root_.Restore();
        umask(before_.umask);
        EndRequest();
        InstallConfig(Config{});
    }

    // The process as the switch to `uid` must leave it: only the effective
    // ids and the groups change.
    ProcessIdentity SwitchedTo(uid_t uid, std::vector<gid_t> groups) const {
        ProcessIdentity expected = before_;
        expected.effectiveUid = uid;
        expected.effectiveGid = uid;  // the test users' primary gid is their uid
        expected.groups = groups;
        return expected;
    }

    testing::RootIdentityGuard root_;
    ScratchDir scratch_;
    ProcessIdentity before_{};
    bool asRoot_ = false;
};

TEST_F(IdentityTest, SwitchesEffectiveIdsAndGroupsOnly) {
    ASSERT_EQ(WfmLibUGIDSet("session-a", "alice"), 0);
    EXPECT_EQ(ReadProcessIdentity(), SwitchedTo(kAlice, {kAlice, kStaff, kOps}))
        << Describe(ReadProcessIdentity());
    EXPECT_EQ(before_.realUid, 0u);
    EXPECT_EQ(before_.savedUid, 0u);
}

TEST_F(IdentityTest, NullSessionIsAcceptedForTheRequestsUser) {
    ASSERT_EQ(WfmLibUGIDSet(nullptr, "alice"), 0);
    EXPECT_EQ(ReadProcessIdentity(), SwitchedTo(kAlice, {kAlice, kStaff, kOps}));
}

TEST_F(IdentityTest, SwitchingAgainIsANoOpAndAnotherUserLeavesNoGroupsBehind) {
    ASSERT_EQ(WfmLibUGIDSet(nullptr, "alice"), 0);
    ASSERT_EQ(WfmLibUGIDSet("session-a", "alice"), 0);
    EXPECT_EQ(ReadProcessIdentity(), SwitchedTo(kAlice, {kAlice, kStaff, kOps}));

    // The next request in the same process is bob's: none of alice's groups
    // may survive the switch.
    BeginRequest({"bob", "session-b"});
    ASSERT_EQ(WfmLibUGIDSet("session-b", "bob"), 0);
    EXPECT_EQ(ReadProcessIdentity(), SwitchedTo(kBob, {kBob, kStaff}));
}

// A switch asked for again within the request is known to hold without
// the ids read again; once the identity is restored it holds no longer,
// and the same request's next switch is made in full.
TEST_F(IdentityTest, ASwitchAfterARestoreInTheSameRequestIsMadeAgain) {
    ASSERT_EQ(WfmLibUGIDSet("session-a", "alice"), 0);
    std::string error;
    ASSERT_TRUE(RestoreProcessIdentity(before_, error)) << error;
    ASSERT_EQ(ReadProcessIdentity(), before_);
    ASSERT_EQ(WfmLibUGIDSet("session-a", "alice"), 0);
    EXPECT_EQ(ReadProcessIdentity(), SwitchedTo(kAlice, {kAlice, kStaff, kOps}))
        << Describe(ReadProcessIdentity());
}

struct Refused {
    const char* what;
    bool inRequest;
    const char* requestUser;
    const char* session;
    const char* user;
    int code;
};

const Refused kRefused[] = {
    {"another user, own session", true, "alice", "session-a", "bob", kWfmNotRequestUser},
    {"another user, no session", true, "alice", nullptr, "bob", kWfmNotRequestUser},
    {"another session", true, "alice", "session-b", "alice", kWfmNotRequestUser},
    {"empty session", true, "alice", "", "alice", kWfmNotRequestUser},
    {"no user", true, "alice", "session-a", nullptr, kWfmBadArgument},
    {"no request in progress", false, "alice", "session-a", "alice", kWfmNotRequestUser},
    {"request user not configured", true, "carol", "session-a", "carol", kWfmUnknownUser},
};

TEST_F(IdentityTest, RefusesWithTheReasonAndKeepsTheIdentity) {
    for (const Refused& refused : kRefused) {
        SCOPED_TRACE(refused.what);
        EndRequest();
        if (refused.inRequest) BeginRequest({refused.requestUser, "session-a"});
        SetWfmError(kWfmOk);
        EXPECT_LT(WfmLibUGIDSet(refused.session, refused.user), 0);
        EXPECT_EQ(WfmLibGetErr(), refused.code);
        EXPECT_EQ(ReadProcessIdentity(), before_);
    }
}

// A switch the kernel refuses part of the way, after the groups (and the
// gid) changed, puts back exactly the identity it found: a caller that goes
// on must not run as root with the user's groups. The refusal is a seccomp
// filter in a child, on the gid step or on the uid step, from root and
// from another user's identity.
TEST_F(IdentityTest, SwitchRefusedHalfWayPutsBackTheIdentityItFound) {
    struct Case {
        const char* what;
        const char* from;  // switched to first; null: root
        int refused;       // the system call the kernel refuses
    };
    const Case cases[] = {
        {"gid step, from root", nullptr, SCMP_SYS(setresgid)},
        {"uid step, from root", nullptr, SCMP_SYS(setresuid)},
        {"gid step, from bob", "bob", SCMP_SYS(setresgid)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.from != nullptr) {
                BeginRequest({c.from, "session-x"});
                if (WfmLibUGIDSet(nullptr, c.from) != 0) _exit(10);
            }
            const ProcessIdentity found = ReadProcessIdentity();
            scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
            if (filter == nullptr ||
                seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), c.refused, 0) != 0 ||
                seccomp_load(filter) != 0) {
                _exit(11);
            }
            BeginRequest({"alice", "session-a"});
            if (WfmLibUGIDSet("session-a", "alice") != -1) _exit(12);
            if (WfmLibGetErr() != kWfmIdentitySwitch) _exit(13);
            _exit(ReadProcessIdentity() == found ? 0 : 14);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "10: no first switch, 11: no filter, 12: the switch did not fail, "
               "13: wrong code, 14: identity not put back";
    }
}

TEST_F(IdentityTest, TheUsersOwnPermissionsApply) {
    const std::string own = scratch_ / "alice";
    const std::string other = scratch_ / "bob";
    const std::string group = scratch_ / "ops";  // alice's supplementary group
    for (const std::string& dir : {own, other, group}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    ASSERT_EQ(chown(own.c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(chown(other.c_str(), kBob, kBob), 0);
    ASSERT_EQ(chown(group.c_str(), 0, kOps), 0);
    ASSERT_EQ(chmod(group.c_str(), 0050), 0);

    ASSERT_EQ(WfmLibUGIDSet("session-a", "alice"), 0);
    auto readable = [](const std::string& dir) {
        DIR* handle = opendir(dir.c_str());
        const int error = handle == nullptr ? errno : 0;
        if (handle != nullptr) closedir(handle);
        return error;
    };
    EXPECT_EQ(readable(own), 0);
    EXPECT_EQ(readable(group), 0);
    EXPECT_EQ(readable(other), EACCES);
}

TEST_F(IdentityTest, RestoreBringsBackTheSavedIdentityExactly) {
    umask(027);
    const ProcessIdentity saved = ReadProcessIdentity();
    ASSERT_EQ(WfmLibUGIDSet("session-a", "alice"), 0);
    umask(077);

    std::string error = "left over from before";
    ASSERT_TRUE(RestoreProcessIdentity(saved, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(ReadProcessIdentity(), saved);
    EXPECT_EQ(saved.umask, 027u);
    EXPECT_EQ(saved.groups, before_.groups);
}

TEST_F(IdentityTest, RestoreReachesAnIdentitySavedWhileSwitched) {
    // From bob's identity back to alice's: neither may change groups, so the
    // way leads through root.
    ASSERT_EQ(WfmLibUGIDSet("session-a", "alice"), 0);
    const ProcessIdentity alice = ReadProcessIdentity();
    BeginRequest({"bob", "session-b"});
    ASSERT_EQ(WfmLibUGIDSet("session-b", "bob"), 0);

    std::string error;
    ASSERT_TRUE(RestoreProcessIdentity(alice, error)) << error;
    EXPECT_EQ(ReadProcessIdentity(), alice);
}

TEST_F(IdentityTest, RestoreReportsAnIdentityItCannotReach) {
    // Only effective ids are ever switched; a different real uid is out of
    // reach and must be reported, with a stale message not taken for it.
    ProcessIdentity unreachable = before_;
    unreachable.realUid = kAlice;
    ASSERT_EQ(WfmLibUGIDSet("session-a", "alice"), 0);

    std::string error = "left over from before";
    EXPECT_FALSE(RestoreProcessIdentity(unreachable, error));
    EXPECT_THAT(error, StartsWith("identity not restored"));
    EXPECT_THAT(error, HasSubstr("expected " + Describe(unreachable)));
}

TEST_F(IdentityTest, HostRightsReadRootsFileAndReturnToTheUser) {
    const std::string secret = scratch_ / "secret";
    ASSERT_TRUE(testing::WriteFile(secret, "host state"));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(WfmLibUGIDSet("session-a", "alice"), 0);
    const ProcessIdentity user = ReadProcessIdentity();
    ASSERT_LT(open(secret.c_str(), O_RDONLY), 0);  // alice herself cannot
    {
        ScopedHostRights rights;
        ASSERT_TRUE(rights.ok());
        EXPECT_EQ(testing::ReadFile(secret), "host state");
    }
    EXPECT_EQ(ReadProcessIdentity(), user);
}

TEST_F(IdentityTest, HostRightsChangeNothingWhenAlreadyTheHost) {
    {
        ScopedHostRights rights;
        EXPECT_TRUE(rights.ok());
        EXPECT_EQ(ReadProcessIdentity(), before_);
    }
    EXPECT_EQ(ReadProcessIdentity(), before_);
}

// Without root the switch can only be to the process's own uid: `orva call`
// and `orva demo` serve the user who runs them.
TEST(IdentityWithoutRootTest, OnlyTheProcessesOwnUserIsAccepted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become a plain user first";
    EXPECT_EXIT(
        {
            const gid_t groups[] = {kAlice};
            if (setgroups(1, groups) != 0 || setresgid(kAlice, kAlice, kAlice) != 0 ||
                setresuid(kAlice, kAlice, kAlice) != 0) {
                _exit(2);
            }
            InstallConfig(TestConfig());
            BeginRequest({"alice", "session-a"});
            const int own = WfmLibUGIDSet("session-a", "alice");
            BeginRequest({"bob", "session-b"});
            const int other = WfmLibUGIDSet("session-b", "bob");
            const bool ok = own == 0 && other < 0 && WfmLibGetErr() == kWfmIdentitySwitch &&
                            geteuid() == kAlice;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FileManagerTest, UmaskForARequestAndBack) {
    const mode_t original = umask(077);
    const uint32_t saved = WfmLibUmask();
    EXPECT_EQ(saved, 077u);
    EXPECT_EQ(umask(022), 022u);  // what WfmLibUmask set
    WfmLibRestoreUmask(saved);
    EXPECT_EQ(umask(original), 077u);
}

TEST(FileManagerTest, MapsErrorNumbers) {
    const struct {
        int errnum;
        int code;
    } kCases[] = {
        {0, kWfmOk},
        {ENOENT, kWfmNoSuchFile},
        {ENOTDIR, kWfmNoSuchFile},
        {EACCES, kWfmPermissionDenied},
        {EPERM, kWfmPermissionDenied},
        {ENAMETOOLONG, kWfmNameTooLong},
        {ELOOP, kWfmTooManyLinks},
        {EXDEV, kWfmTooManyLinks},
        {EROFS, kWfmReadOnly},
        {ENOSPC, kWfmNoSpace},
        {EDQUOT, kWfmNoSpace},
        {EEXIST, kWfmExists},
        {ENOTEMPTY, kWfmExists},
        {ENOMEM, kWfmOutOfMemory},
        {EIO, kWfmSystemError},
        {EINVAL, kWfmSystemError},
        {-1, kWfmSystemError},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.errnum);
        EXPECT_EQ(WfmParseErrnoToError(c.errnum, "/photos/a", "stat"), c.code);
    }
    EXPECT_EQ(WfmParseErrnoToError(ENOENT, nullptr, nullptr), kWfmNoSuchFile);
}

}  // namespace
}  // namespace orva
