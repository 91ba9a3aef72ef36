// Many entries of one directory looked up at once: the answers fstatat
// gives one after another, for every kind of entry, in the order asked,
// beyond what one ring holds in flight, and as a user who may not look.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/entry_stats.h"
#include "common/unique_fd.h"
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

// Children forked once the thread's ring is made look up through rings of
// their own, all at once: sharing the parent's, they would corrupt each
// other's queue. The parent's ring serves on.
TEST_F(EntryStatsTest, ChildrenForkedAfterTheRingIsMadeLookUpThroughTheirOwn) {
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("d" + std::to_string(i));
    const std::vector<EntryStat> expected = StatEntries(dir_.get(), names);
    const auto same = [&](const std::vector<EntryStat>& got) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (got[i].error != expected[i].error || got[i].ino != expected[i].ino) return false;
        }
        return got.size() == names.size();
    };
    std::vector<pid_t> children;
    for (int child = 0; child < 4; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            alarm(30);  // a queue gone wrong waits for ever
            for (int round = 0; round < 200; ++round) {
                if (!same(StatEntries(dir_.get(), names))) _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child " << pid << ": status " << status;
    }
    EXPECT_TRUE(same(StatEntries(dir_.get(), names)));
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
