// Whole-file replacement, as the config and the attribute store use it:
// owner kept, mode exact whatever the umask, nothing left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/atomic_file.h"
#include "scratch.h"

namespace orva {
namespace {

using testing::Entries;
using ::testing::HasSubstr;
using testing::ScratchDir;

// An unprivileged uid, taken on as the effective one to make root's files and directories refuse
// the writer.
constexpr uid_t kNobody = 65534;

// Gives each test a scratch directory and a strict umask, and undoes the process-wide changes,
// umask and effective uid, afterwards.
class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        // With this mask a file created with 0644 comes out as 0600, so a mode that was left to
        // the creating call alone would show.
        umask_ = umask(077);  // the mode must not depend on it
    }
    void TearDown() override {
        // Effective uid not root but real uid root means that a test stopped between seteuid and
        // its own Restore. The identity must come back here, because scratch_ is declared after
        // root_ and so is destroyed before it, while its removal needs root's rights.
        if (geteuid() != 0 && getuid() == 0) root_.Restore();
        umask(umask_);
    }

    // Keeps the permission, setuid, setgid and sticky bits and drops the file type. A file that
    // cannot be examined gives 0, which matches none of the modes expected here.
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    testing::RootIdentityGuard root_;
    ScratchDir scratch_;
    mode_t umask_ = 0;
};

TEST_F(AtomicFileTest, NewFileGetsExactModeAndContent) {
    // Binary, with NUL bytes, and longer than one read.
    std::string content(200000, '\0');
    // The bytes run through all 256 values, since 7 and 256 share no factor, so NUL comes back at
    // every 256th position.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const std::string path = scratch_ / "state.json";
    std::string error;
    ASSERT_TRUE(ReplaceFile(path, content, 0644, error)) << error;
    EXPECT_EQ(ModeOf(path), 0644u);

    std::string read;
    // Starts as true, so the check below proves that a successful read clears it.
    bool missing = true;
    ASSERT_TRUE(ReadWholeFile(path, read, missing, error)) << error;
    EXPECT_FALSE(missing);
    EXPECT_EQ(read, content);
    // A temporary file left beside the target would appear as a second entry.
    EXPECT_EQ(Entries(scratch_.path()), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, ReplacementKeepsOwnerAndSetsMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    const std::string path = scratch_ / "orva.json";
    ASSERT_TRUE(testing::WriteFile(path, "old"));
    // Neither id is root's, so a new file that simply belonged to its writer would fail the owner
    // checks.
    ASSERT_EQ(chown(path.c_str(), 5001, 5100), 0);
    // The old mode differs from the 0640 asked for, which shows that the mode comes from the
    // argument while the owner comes from the old file.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);

    std::string error;
    ASSERT_TRUE(ReplaceFile(path, "new", 0640, error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 5001u);
    EXPECT_EQ(st.st_gid, 5100u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(testing::ReadFile(path), "new");
    EXPECT_EQ(Entries(scratch_.path()), std::vector<std::string>{"orva.json"});
}

// Both reads fail; only the missing flag tells them apart. It is set to the opposite of the
// expected value before each call, so a read that leaves it alone fails the test.
TEST_F(AtomicFileTest, ReadTellsMissingFromUnreadable) {
    std::string content = "kept";
    bool missing = false;
    std::string error;
    EXPECT_FALSE(ReadWholeFile(scratch_ / "absent", content, missing, error));
    EXPECT_TRUE(missing);
    EXPECT_THAT(error, HasSubstr(scratch_ / "absent"));

    missing = true;
    error.clear();
    EXPECT_FALSE(ReadWholeFile(scratch_.path(), content, missing, error));  // a directory
    EXPECT_FALSE(missing);
    EXPECT_THAT(error, HasSubstr(scratch_.path()));
}

// A failed replacement leaves the old file as it was and no temporary file
// beside it.
TEST_F(AtomicFileTest, FailureOverDirectoryLeavesNothingBehind) {
    const std::string path = scratch_ / "target";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    // A file cannot be renamed over a directory, and the one inside shows that the directory was
    // not emptied or replaced on the way.
    ASSERT_TRUE(testing::WriteFile(path + "/inside", "x"));
    std::string error;
    EXPECT_FALSE(ReplaceFile(path, "new", 0644, error));
    EXPECT_THAT(error, HasSubstr(path));
    EXPECT_EQ(Entries(scratch_.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(testing::ReadFile(path + "/inside"), "x");
}

TEST_F(AtomicFileTest, FailureInUnwritableDirectoryLeavesNothingBehind) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    const std::string path = scratch_ / "orva.json";
    ASSERT_TRUE(testing::WriteFile(path, "old"));
    // Only the effective uid changes; the real uid stays root, which is what makes the way back
    // possible.
    ASSERT_EQ(seteuid(kNobody), 0);  // the directory is root's, mode 0755
    std::string error;
    EXPECT_FALSE(ReplaceFile(path, "new", 0644, error));
    // Back to root before the checks, so that they and the clean-up do not run with the reduced
    // rights.
    root_.Restore();
    EXPECT_THAT(error, HasSubstr("cannot create"));
    EXPECT_EQ(testing::ReadFile(path), "old");
    EXPECT_EQ(Entries(scratch_.path()), std::vector<std::string>{"orva.json"});
}

TEST_F(AtomicFileTest, RefusesToHandRootsFileToAnotherOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    // The temporary file is made, but it cannot be given root's ownership:
    // it must go again, and root's file must stay.
    const std::string dir = scratch_ / "open";
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    // mkdir's mode passes through the fixture's umask 077 and ends as 0700; the chmod opens the
    // directory so that the other uid can create its temporary file there.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string path = dir + "/orva.json";
    ASSERT_TRUE(testing::WriteFile(path, "old"));
    ASSERT_EQ(seteuid(kNobody), 0);
    std::string error;
    EXPECT_FALSE(ReplaceFile(path, "new", 0644, error));
    root_.Restore();
    EXPECT_THAT(error, HasSubstr("cannot keep the owner"));
    EXPECT_EQ(testing::ReadFile(path), "old");
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"orva.json"});
}

}  // namespace
}  // namespace orva
