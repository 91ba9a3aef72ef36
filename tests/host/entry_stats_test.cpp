// Many entries of one directory looked up at once: the answers fstatat
// gives one after another, for every kind of entry, in the order asked,
// beyond what one ring holds in flight, and as a user who may not look.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "common/entry_stats.h"
#include "scratch.h"

namespace orva::testing {
namespace {

EntryStat OneAfterAnother(int dirFd, const std::string& name) {
    EntryStat expected;
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        expected.error = errno;
    } else {
        expected.mode = st.st_mode;
        expected.ino = st.st_ino;
    }
    return expected;
}

void ExpectLikeFstatat(int dirFd, const std::vector<std::string>& names) {
    const std::vector<EntryStat> got = StatEntries(dirFd, names);
    ASSERT_EQ(got.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const EntryStat expected = OneAfterAnother(dirFd, names[i]);
        EXPECT_EQ(got[i].error, expected.error) << names[i];
        EXPECT_EQ(got[i].mode, expected.mode) << names[i];
        EXPECT_EQ(got[i].ino, expected.ino) << names[i];
    }
}

class EntryStatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        ASSERT_EQ(mkdir((scratch_ / "folder").c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(scratch_ / "file", "x"));
        ASSERT_EQ(symlink("folder", (scratch_ / "link").c_str()), 0);
        ASSERT_EQ(symlink("/", (scratch_ / "absolute").c_str()), 0);
        ASSERT_EQ(mkdir((scratch_ / "closed").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((scratch_ / "closed/inner").c_str(), 0755), 0);
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(mkdir((scratch_ / ("d" + std::to_string(i))).c_str(), 0755), 0);
        }
        dir_.reset(open(scratch_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir_.valid());
    }

    ScratchDir scratch_;
    UniqueFd dir_;
};

TEST_F(EntryStatsTest, AnswersWhatFstatatAnswersForEveryKindOfEntry) {
    std::vector<std::string> names = {"folder", "file",         "link",       "absolute", "gone",
                                      "closed", "closed/inner", "file/below", "",         ".",
                                      ".."};
    for (int i = 199; i >= 0; --i) names.push_back("d" + std::to_string(i));
    ExpectLikeFstatat(dir_.get(), names);
    ExpectLikeFstatat(dir_.get(), {});
    // One entry alone is looked up without the ring, with the same answers.
    for (const char* one : {"folder", "link", "gone", "closed/inner", ""}) {
        ExpectLikeFstatat(dir_.get(), {one});
    }
}

TEST_F(EntryStatsTest, LooksWithTheCallersCredentials) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    // The thread's ring made as root (one entry alone would not make it).
    StatEntries(dir_.get(), {"folder", "file"});
    ASSERT_EQ(setegid(5472), 0);
    ASSERT_EQ(seteuid(5472), 0);
    const std::vector<EntryStat> got = StatEntries(dir_.get(), {"closed/inner", "folder"});
    const EntryStat refused = OneAfterAnother(dir_.get(), "closed/inner");
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(setegid(0), 0);
    EXPECT_EQ(refused.error, EACCES);
    EXPECT_EQ(got[0].error, EACCES);
    EXPECT_EQ(got[1].error, 0);
}

}  // namespace
}  // namespace orva::testing
