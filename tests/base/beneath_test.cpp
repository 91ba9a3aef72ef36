// The confined open of the floor, for both of its uses: what it opens and
// what it refuses, through openat2 and, where the kernel has none or
// refuses it (the same cases run under refuse_syscalls), through the walk,
// with links followed below or refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/beneath.h"
#include "scratch.h"

namespace orva::testing {
namespace {

// Whether this process must walk: openat2 missing or refused.
bool Walking() {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    const long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd >= 0) close(static_cast<int>(fd));
    return fd < 0 && (errno == ENOSYS || errno == EPERM);
}

// root/ holds what the lookups start from; outside/ lies beside it.
class BeneathTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        for (const char* dir : {"root", "root/dir", "root/dir/inner", "outside"}) {
            ASSERT_EQ(mkdir((scratch_ / dir).c_str(), 0755), 0) << dir;
        }
        ASSERT_TRUE(WriteFile(scratch_ / "root/dir/file", "x"));
        ASSERT_TRUE(WriteFile(scratch_ / "outside/secret", "y"));
        const std::vector<std::pair<const char*, const char*>> links = {
            {"dir/file", "root/in"},           // stays below
            {"../dir/file", "root/dir/back"},  // stays below, by ".."
            {"dir", "root/folder"},            // a folder below
            {"../outside/secret", "root/up"},  // leads out
            {"/etc/hostname", "root/absolute"},
            {"loop", "root/loop"},
        };
        for (const auto& [target, link] : links) {
            ASSERT_EQ(symlink(target, (scratch_ / link).c_str()), 0) << link;
        }
        root_.reset(open((scratch_ / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_.valid());
    }

    // The inode at `path` below the scratch folder, as lstat(2) gives it.
    ino_t Inode(const std::string& path) const {
        struct stat st {};
        EXPECT_EQ(lstat((scratch_ / path).c_str(), &st), 0) << path;
        return st.st_ino;
    }

    ScratchDir scratch_;
    UniqueFd root_;
};

TEST_F(BeneathTest, OpensBelowAndNeverOut) {
    struct Case {
        const char* relative;
        int flags;
        // What openat2 answers, and the walk where it follows links below:
        // 0 and the item opened (below the scratch folder), or the errno.
        int error;
        const char* item;
        // What the walk answers where it refuses every link.
        int strictWalkError;
    };
    const std::vector<Case> cases = {
        {"dir/file", O_RDONLY, 0, "root/dir/file", 0},
        {"", O_PATH | O_DIRECTORY, 0, "root", 0},
        {".", O_RDONLY | O_DIRECTORY, 0, "root", 0},
        {"dir/inner/..", O_PATH | O_DIRECTORY, 0, "root/dir", 0},
        {"dir/inner/", O_PATH, 0, "root/dir/inner", 0},
        {"in", O_RDONLY, 0, "root/dir/file", ELOOP},
        {"dir/back", O_PATH, 0, "root/dir/file", ELOOP},
        {"folder/file", O_RDONLY, 0, "root/dir/file", ELOOP},
        {"in", O_PATH | O_NOFOLLOW, 0, "root/in", 0},
        {"in", O_RDONLY | O_NOFOLLOW, ELOOP, nullptr, ELOOP},
        {"up", O_PATH, EXDEV, nullptr, ELOOP},
        {"absolute", O_PATH, EXDEV, nullptr, ELOOP},
        {"..", O_PATH, EXDEV, nullptr, EXDEV},
        {"dir/../../outside/secret", O_RDONLY, EXDEV, nullptr, EXDEV},
        {"loop", O_PATH, ELOOP, nullptr, ELOOP},
        {"dir/file/x", O_PATH, ENOTDIR, nullptr, ENOTDIR},
        {"dir/file", O_PATH | O_DIRECTORY, ENOTDIR, nullptr, ENOTDIR},
        {"missing", O_PATH, ENOENT, nullptr, ENOENT},
    };
    const bool walking = Walking();
    for (const bool followLinks : {true, false}) {
        const Confinement rules = {RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, followLinks};
        for (const Case& c : cases) {
            const int expected = walking && !followLinks ? c.strictWalkError : c.error;
            UniqueFd out;
            const int got = OpenBeneath(root_.get(), c.relative, c.flags, rules, out);
            const std::string where = std::string(c.relative) + (walking ? ", walking" : "") +
                                      (followLinks ? "" : ", strict");
            EXPECT_EQ(got, expected) << where << ": " << std::strerror(got);
            if (got != 0 || expected != 0) continue;
            struct stat st {};
            ASSERT_EQ(fstat(out.get(), &st), 0) << where;
            EXPECT_EQ(st.st_ino, Inode(c.item)) << where;
            EXPECT_EQ(fcntl(out.get(), F_GETFD), FD_CLOEXEC) << where;
        }
    }
}

// RESOLVE_NO_SYMLINKS refuses every link, walking or not.
TEST_F(BeneathTest, NoSymlinksRefusesEveryLink) {
    const Confinement rules = {RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, true};
    UniqueFd out;
    EXPECT_EQ(OpenBeneath(root_.get(), "in", O_PATH, rules, out), ELOOP);
    EXPECT_EQ(OpenBeneath(root_.get(), "folder/file", O_PATH, rules, out), ELOOP);
    EXPECT_EQ(OpenBeneath(root_.get(), "dir/file", O_PATH, rules, out), 0);
}

TEST_F(BeneathTest, LooksWithTheCallersCredentials) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    ASSERT_EQ(chmod((scratch_ / "root/dir").c_str(), 0700), 0);
    const Confinement rules = {RESOLVE_BENEATH, true};
    UniqueFd out;
    ASSERT_EQ(setegid(5472), 0);
    ASSERT_EQ(seteuid(5472), 0);
    const int refused = OpenBeneath(root_.get(), "dir/file", O_RDONLY, rules, out);
    const int throughLink = OpenBeneath(root_.get(), "in", O_PATH, rules, out);
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(setegid(0), 0);
    EXPECT_EQ(refused, EACCES);
    EXPECT_EQ(throughLink, EACCES);
}

}  // namespace
}  // namespace orva::testing
