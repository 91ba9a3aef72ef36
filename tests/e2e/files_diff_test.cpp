// ORVA.Files "diff" as real users on a real btrfs share: what changed in a
// file since a snapshot, as a unified diff; nothing for an unchanged file;
// a deleted file against /dev/null; what is too large or not text refused.
#include <gtest/gtest.h>

#include <string>

#include "files_fixture.h"

namespace orva::testing {
namespace {

// Pins the exact text and the refusal codes that a "diff" call gives for a path inside a snapshot.
// The table tests run in two steps: VersionsOf puts the old contents on disk, takes one snapshot
// and writes the new contents over them, then a loop asks for the version in s5, which is compared
// with the live file at the same path. The other checks use snapshots the fixture already has.
std::string Numbered(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

class FilesDiffTest : public FilesTest {
protected:
    // Writes each file as `before`, takes the snapshot s5, then writes
    // `after` (nothing: the file stays as it was).
    template <typename Cases>
    void VersionsOf(const Cases& cases) {
        // The old contents must be on disk before the one snapshot is taken, for the loop after it
        // overwrites the live files. A failed ASSERT leaves this helper but not the test, so
        // callers wrap it in ASSERT_NO_FATAL_FAILURE.
        for (const auto& c : cases) {
            ASSERT_TRUE(AliceFile("/docs/" + c.name, c.before, kFilesFirstMtime, 0644));
        }
        const CommandResult created =
            RunOrva({"snapshot", "create", "photos", "--config", config_, "--name", "s5"});
        ASSERT_EQ(created.status, 0) << created.err;
        for (const auto& c : cases) {
            if (c.after == c.before) continue;
            ASSERT_TRUE(AliceFile("/docs/" + c.name, c.after, kFilesFirstMtime + kFilesDay, 0644));
        }
    }
};

TEST_F(FilesDiffTest, AChangedFileGivesItsHunksAsDiffUWrites) {
    struct Case {
        std::string name;
        std::string before;
        std::string after;
        std::string hunks;
    };
    const Case cases[] = {
        {"middle.txt", Numbered(1, 10), Numbered(1, 4) + "line five\n" + Numbered(6, 10),
         "@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+line five\n line 6\n line 7\n"
         " line 8\n"},
        {"apart.txt", Numbered(1, 20),
         "line 1\nline two\n" + Numbered(3, 15) + "line 15b\n" + Numbered(16, 20),
         "@@ -1,5 +1,5 @@\n line 1\n-line 2\n+line two\n line 3\n line 4\n line 5\n"
         "@@ -13,6 +13,7 @@\n line 13\n line 14\n line 15\n+line 15b\n line 16\n line 17\n"
         " line 18\n"},
        {"noeol.txt", "a\nb\nc", "a\nb\nC",
         "@@ -1,3 +1,3 @@\n a\n b\n-c\n\\ No newline at end of file\n+C\n"
         "\\ No newline at end of file\n"},
        {"grown.txt", "", "new\nlines\n", "@@ -0,0 +1,2 @@\n+new\n+lines\n"},
        {"one.txt", "only\n", "", "@@ -1 +0,0 @@\n-only\n"},
    };
    ASSERT_NO_FATAL_FAILURE(VersionsOf(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json::Value answer =
            Call(kFilesBob, "diff", Path("/photos/#snapshot/s5/docs/" + c.name));
        ASSERT_EQ(answer["code"], 0) << answer;
        EXPECT_EQ(answer["data"]["identical"], false);
        // The text is compared whole, so a timestamp after either name, as diff -u prints, would
        // fail.
        const std::string headers =
            "--- /photos/#snapshot/s5/docs/" + c.name + "\n+++ /photos/docs/" + c.name + "\n";
        EXPECT_EQ(answer["data"]["diff"].asString(), headers + c.hunks);
    }
}

TEST_F(FilesDiffTest, AFileAsItWasIsIdenticalAndADeletedOneIsDiffedAgainstNothing) {
    const Json::Value same = Call(kFilesBob, "diff", Path("/photos/#snapshot/s4/docs/a.txt"));
    ASSERT_EQ(same["code"], 0) << same;
    EXPECT_EQ(same["data"]["identical"], true);
    EXPECT_EQ(same["data"]["diff"], "");

    // gone.txt is in s1 but no longer live, which is an answer with code 0 and not an error.
    const Json::Value gone = Call(kFilesBob, "diff", Path("/photos/#snapshot/s1/docs/gone.txt"));
    ASSERT_EQ(gone["code"], 0) << gone;
    EXPECT_EQ(gone["data"]["identical"], false);
    EXPECT_EQ(gone["data"]["diff"],
              "--- /photos/#snapshot/s1/docs/gone.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-old\n");
}

TEST_F(FilesDiffTest, WhatIsNotTextOrOverAMebibyteOnEitherSideIsNotCompared) {
    struct Case {
        std::string name;
        std::string before;
        std::string after;
        int code;
    };
    const std::string mebibyte(1 << 20, 'x');
    // The limit is met to the byte: 1,048,576 bytes pass in just-fits.txt, and the newline added
    // in the two large cases makes 1,048,577. One bad side is enough, old or new. nul.txt gives
    // its length of 6, since a string built from the literal alone would end at the NUL.
    const Case cases[] = {
        {"nul.txt", "text\n", std::string("te\0xt\n", 6), 2013},
        {"latin1.txt", "caf\xe9\n", "cafe\n", 2013},  // not UTF-8
        {"grew.txt", "small\n", mebibyte + "\n", 2013},
        {"was-large.txt", mebibyte + "\n", "small\n", 2013},
        {"just-fits.txt", mebibyte, mebibyte, 0},
    };
    ASSERT_NO_FATAL_FAILURE(VersionsOf(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json::Value answer =
            Call(kFilesBob, "diff", Path("/photos/#snapshot/s5/docs/" + c.name));
        EXPECT_EQ(answer["code"], c.code) << answer["data"]["message"];
    }

    struct Refused {
        const FilesUser* user;
        std::string path;
        int code;
    };
    // Carol is refused at the share, bob at a folder inside it, hence two different codes.
    const Refused refused[] = {
        {&kFilesAlice, "/photos/docs/a.txt", 2001},  // not a version
        {&kFilesAlice, "/photos/#snapshot/s1/docs", 2009},
        {&kFilesCarol, "/photos/#snapshot/s1/docs/a.txt", 2002},
        {&kFilesBob, "/photos/#snapshot/s1/private/secret.txt", 2007},
        {&kFilesAlice, "/photos/#snapshot/s1/escape", 2008},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.path);
        const Json::Value answer = Call(*r.user, "diff", Path(r.path));
        EXPECT_EQ(answer["code"], r.code) << answer;
    }
}

}  // namespace
}  // namespace orva::testing
