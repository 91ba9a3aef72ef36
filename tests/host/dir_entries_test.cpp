// A directory's names read with getdents64: every entry once, its type as
// the file system gives it, "." and ".." left out, and a read that fails
// reported.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "base/unique_fd.h"
#include "common/dir_entries.h"
#include "scratch.h"

namespace orva::testing {
namespace {

// Collects what ForEachEntry passes to its callback into a map and hands its return value back
// through `error`, so a test can check both.
std::map<std::string, unsigned char> Read(int dirFd, int& error) {
    std::map<std::string, unsigned char> seen;
    error = ForEachEntry(dirFd, [&](const char* name, unsigned char type) {
        // The map alone would hide a repeated name; emplace returns false for one, which fails the
        // test.
        EXPECT_TRUE(seen.emplace(name, type).second) << "twice: " << name;
    });
    return seen;
}

TEST(DirEntriesTest, GivesEveryEntryOnceWithItsType) {
    struct Case {
        const char* what;
        int files;  // with names long enough that 3,000 fill several reads
    };
    const Case cases[] = {{"empty", 0}, {"a few", 3}, {"more than one read holds", 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so the count below holds no earlier case's files.
        ScratchDir scratch;
        ASSERT_TRUE(scratch.ok());
        ASSERT_EQ(mkdir((scratch / "folder").c_str(), 0755), 0);
        // Names of 42 to 45 bytes make 3,000 entries about 200 KB of getdents64 records.
        const std::string padding(40, 'x');
        for (int i = 0; i < c.files; ++i) {
            ASSERT_TRUE(WriteFile(scratch / ("f" + std::to_string(i) + padding), ""));
        }
        const UniqueFd dir(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.valid());
        int error = -1;
        const std::map<std::string, unsigned char> seen = Read(dir.get(), error);
        EXPECT_EQ(error, 0);
        // The one more is "folder": 1 entry for the empty case, 4 for three files.
        EXPECT_EQ(seen.size(), static_cast<size_t>(c.files) + 1);
        EXPECT_EQ(seen.count("."), 0u);
        EXPECT_EQ(seen.count(".."), 0u);
        ASSERT_EQ(seen.count("folder"), 1u);
        EXPECT_EQ(seen.at("folder"), DT_DIR);
        if (c.files > 0) {
            EXPECT_EQ(seen.at("f0" + padding), DT_REG);
        }
    }
}

TEST(DirEntriesTest, ReportsAReadThatFails) {
    ScratchDir scratch;
    ASSERT_TRUE(scratch.ok());
    ASSERT_TRUE(WriteFile(scratch / "file", "x"));
    // Opened without O_DIRECTORY, a regular file gives a valid descriptor, so the failure comes
    // from reading entries, not from open.
    const UniqueFd file(open((scratch / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    int error = 0;
    // Read must run before the next check, since it sets `error`.
    EXPECT_TRUE(Read(file.get(), error).empty());
    EXPECT_EQ(error, ENOTDIR);
}

}  // namespace
}  // namespace orva::testing
