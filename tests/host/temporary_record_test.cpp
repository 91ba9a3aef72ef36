// The record of a restore's temporaries and the master's removal of what
// a killed process left: each case is a child process that records a
// temporary, makes it, and ends without removing it (as a killed worker
// does); then the tidy, as the master runs it, removes it or leaves it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "context/temporary_record.h"
#include "scratch.h"

namespace orva {
namespace {

using testing::Entries;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

constexpr char kTemp[] = ".orva-restore-0123456789abcdef";
constexpr char kMine[] = ".orva-restore-mine";  // the user's own file

enum class Kind { File, Folder, Link };

struct Case {
    const char* what;
    Kind kind;
    std::vector<std::string> folder;  // as recorded; "via" is a link to "sub"
    std::string name;                 // as recorded
    bool identified;                  // the child recorded what it made
    // What happens to the temporary (at `path`) before the child ends.
    std::function<void(const std::string& path)> then;
    bool removed;
    const char* kept = nullptr;  // what the file left there holds, when `then` wrote it
};

class TemporaryRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        ASSERT_EQ(mkdir(records_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((share_ + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink("sub", (share_ + "/via").c_str()), 0);
        ASSERT_TRUE(WriteFile(share_ + "/" + kMine, "mine\n"));
        ASSERT_TRUE(WriteFile(share_ + "/sub/" + kMine, "mine\n"));
    }

    // In a child: records the temporary, makes it where `real` says (the
    // recorded folder, or "sub" for "via"), and ends with the record as
    // it is. Returns once the child is gone.
    void LeaveTemporary(const Case& c, const std::string& real) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string error;
            if (!OpenTemporaryRecord(records_, error)) _exit(2);
            TemporaryNote note(TemporaryPlace{share_, c.folder, c.name});
            if (note.failed() != 0) _exit(3);
            const std::string path = real + "/" + c.name;
            bool made = false;
            switch (c.kind) {
                case Kind::File: made = WriteFile(path, ""); break;
                case Kind::Folder:
                    made = mkdir(path.c_str(), 0700) == 0 && WriteFile(path + "/1.bin", "one");
                    break;
                case Kind::Link: made = symlink("a.txt", path.c_str()) == 0; break;
            }
            struct stat st {};
            if (!made || lstat(path.c_str(), &st) != 0) _exit(4);
            if (c.identified) note.Made(st);
            if (c.then) c.then(path);
            _exit(0);  // killed: the note stays in the record
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::vector<std::string> Tidy() {
        std::vector<std::string> said;
        TidyTemporaries(records_, [&said](const std::string& line) { said.push_back(line); });
        return said;
    }

    ScratchDir scratch_;
    const std::string records_ = scratch_ / "restoring";
    const std::string share_ = scratch_ / "share";
};

TEST_F(TemporaryRecordTest, RemovesOnlyTheTemporaryRecordedAndOnlyAsItWasMade) {
    const auto writeInto = [](const std::string& path) { ASSERT_TRUE(WriteFile(path, "data")); };
    const auto replace = [](const std::string& path) {
        ASSERT_EQ(rename(path.c_str(), (path + "-moved").c_str()), 0);
        ASSERT_TRUE(WriteFile(path, "the user's"));
    };
    const auto replaceFolder = [](const std::string& path) {
        ASSERT_EQ(rename(path.c_str(), (path + "-moved").c_str()), 0);
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(path + "/kept", "the user's"));
    };
    const Case cases[] = {
        {"a file, its identity recorded", Kind::File, {}, kTemp, true, nullptr, true},
        {"a folder and what it holds", Kind::Folder, {}, kTemp, true, nullptr, true},
        {"a link", Kind::Link, {"sub"}, kTemp, true, nullptr, true},
        {"made, its identity not yet recorded", Kind::File, {}, kTemp, false, nullptr, true},
        {"a folder holding a file, no identity yet",
         Kind::Folder,
         {},
         kTemp,
         false,
         nullptr,
         false},
        {"no identity yet, written since", Kind::File, {}, kTemp, false, writeInto, false, "data"},
        {"another file in its place", Kind::File, {}, kTemp, true, replace, false, "the user's"},
        {"another folder in its place", Kind::Folder, {}, kTemp, true, replaceFolder, false},
        {"its folder named through a link", Kind::File, {"via"}, kTemp, true, nullptr, false},
        {"a name no temporary has", Kind::File, {}, "a.txt", true, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string real = share_ + (c.folder.empty() ? "" : "/sub");
        const std::string path = real + "/" + c.name;
        ASSERT_NO_FATAL_FAILURE(LeaveTemporary(c, real));
        const std::vector<std::string> said = Tidy();
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st) != 0, c.removed);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].rfind("removed ", 0) == 0, c.removed) << said[0];
        if (c.kept != nullptr) {
            EXPECT_EQ(ReadFile(path), c.kept);
        }
        // The user's own files of such a name stay, and so does nothing of
        // the record.
        EXPECT_EQ(ReadFile(share_ + "/" + kMine), "mine\n");
        EXPECT_EQ(ReadFile(share_ + "/sub/" + kMine), "mine\n");
        EXPECT_EQ(Entries(records_), std::vector<std::string>{});
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        std::filesystem::remove_all(path + "-moved", ignored);
    }
}

// A record held by a live process (one of an earlier daemon still at its
// job) is its own: what it names may still be put in place.
// A change writes the record over the old text without always cutting the
// file: what the master reads ends at the first line feed, and an entry
// that ended before the process was killed (in the old text's tail) names
// nothing to remove, though its file, placed, is still there.
TEST_F(TemporaryRecordTest, ReadsOnlyWhatTheRecordNamesNow) {
    const std::string inner = share_ + "/.orva-restore-in";
    const std::string outer = share_ + "/sub/" + kTemp;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        if (!OpenTemporaryRecord(records_, error)) _exit(2);
        TemporaryNote kept(TemporaryPlace{share_, {"sub"}, kTemp});
        struct stat st {};
        if (kept.failed() != 0 || !WriteFile(outer, "") || lstat(outer.c_str(), &st) != 0) _exit(3);
        kept.Made(st);
        {
            TemporaryNote ended(TemporaryPlace{share_, {}, ".orva-restore-in"});
            if (ended.failed() != 0 || !WriteFile(inner, "placed") ||
                lstat(inner.c_str(), &st) != 0) {
                _exit(4);
            }
            ended.Made(st);
        }
        _exit(0);  // killed: `kept` stays in the record
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<std::string> said = Tidy();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("removed ", 0), 0u) << said[0];
    struct stat st {};
    EXPECT_NE(lstat(outer.c_str(), &st), 0);
    EXPECT_EQ(ReadFile(inner), "placed");
}

TEST_F(TemporaryRecordTest, LeavesTheRecordOfALiveProcess) {
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const std::string path = share_ + "/" + kTemp;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        std::string error;
        if (!OpenTemporaryRecord(records_, error)) _exit(2);
        TemporaryNote note(TemporaryPlace{share_, {}, kTemp});
        struct stat st {};
        if (note.failed() != 0 || !WriteFile(path, "") || stat(path.c_str(), &st) != 0) _exit(3);
        note.Made(st);
        (void)!write(ready[1], "r", 1);
        char byte;
        (void)!read(go[0], &byte, 1);  // until the test closes its end
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(Tidy(), std::vector<std::string>{});
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(Entries(records_).size(), 1u);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(Tidy().size(), 1u);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(Entries(records_), std::vector<std::string>{});
}

}  // namespace
}  // namespace orva
