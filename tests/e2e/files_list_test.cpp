// ORVA.Files "shares" and "list" as real users on a real btrfs share:
// what each user may see, entries as lstat(2) has them, paging, and every
// way out of the share refused.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "files_fixture.h"

namespace orva::testing {
namespace {

// The same request is asked three times, so the answers differ by the share's ACL rule alone: rw
// and ro both show the share, with that word as its access, and none leaves an empty array.
TEST_F(FilesTest, SharesAreThoseTheUserMayReadWithTheirAccess) {
    const Json::Value alice = Call(kFilesAlice, "shares");
    ASSERT_EQ(alice["code"], 0) << alice;
    ASSERT_EQ(alice["data"]["shares"].size(), 1u);
    const Json::Value& share = alice["data"]["shares"][0];
    EXPECT_EQ(share["name"], "photos");
    EXPECT_EQ(share["path"], "/photos");
    EXPECT_EQ(share["real_path"], share_);
    EXPECT_EQ(share["snapshot_browsing"], true);
    EXPECT_EQ(share["access"], "rw");
    EXPECT_EQ(Call(kFilesBob, "shares")["data"]["shares"][0]["access"], "ro");
    EXPECT_EQ(Call(kFilesCarol, "shares")["data"]["shares"].size(), 0u);
}

// Bob, who has ro, lists the share's top folder and then docs inside a snapshot. private is among
// the names although its mode is 0700: showing an entry takes lstat in its parent, not the right
// to enter it.
TEST_F(FilesTest, ListGivesEachEntryAsLstatHasItFoldersFirst) {
    const Json::Value answer = Call(kFilesBob, "list", Path("/photos"));
    ASSERT_EQ(answer["code"], 0) << answer;
    const Json::Value& data = answer["data"];
    EXPECT_EQ(data["access"], "ro");
    EXPECT_TRUE(data["snapshot"].isNull());
    std::vector<std::string> names;
    for (const Json::Value& entry : data["entries"]) {
        names.push_back(entry["name"].asString());
        // lstat and not stat, since three of the five entries are links: inside must show its own
        // size, the 10 bytes of "docs/a.txt", and its own mtime, not those of the file it leads
        // to.
        struct stat looked {};
        ASSERT_EQ(lstat((share_ + "/" + entry["name"].asString()).c_str(), &looked), 0);
        EXPECT_EQ(entry["size"].asInt64(), looked.st_size) << entry;
        EXPECT_EQ(entry["mtime"].asInt64(), looked.st_mtime) << entry;
    }
    // No "#snapshot": the snapshots are not the share's content.
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "private", "absolute", "escape", "inside"}));
    EXPECT_EQ(data["total"], 5);
    EXPECT_EQ(data["entries"][0]["type"], "folder");
    EXPECT_EQ(data["entries"][2]["type"], "link");

    // s1 was taken before gone.txt was deleted and while a.txt was at its first version, so this
    // folder has two files and a.txt has the first mtime, though the live docs now holds a later
    // a.txt alone.
    const Json::Value snapshot = Call(kFilesBob, "list", Path("/photos/#snapshot/s1/docs"));
    ASSERT_EQ(snapshot["code"], 0) << snapshot;
    EXPECT_EQ(snapshot["data"]["snapshot"], "s1");
    ASSERT_EQ(snapshot["data"]["entries"].size(), 2u);
    EXPECT_EQ(snapshot["data"]["entries"][0]["name"], "a.txt");
    EXPECT_EQ(snapshot["data"]["entries"][0]["mtime"], static_cast<Json::Int64>(kFilesFirstMtime));
    EXPECT_EQ(snapshot["data"]["entries"][1]["name"], "gone.txt");
}

TEST_F(FilesTest, ListPagesALargeFolderWithoutLosingOrRepeatingAnEntry) {
    const std::string big = share_ + "/big";
    ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
    constexpr int kEntries = 2500;
    for (int i = 0; i < kEntries; ++i) {
        ASSERT_TRUE(WriteFile(big + "/f" + std::to_string(i), ""));
        // True for i = 0, 500, 1000, 1500 and 2000: five folders beside 2500 files, 2505 entries
        // in all, which come in pages of 1000, 1000 and 505.
        if (i % 500 == 0) {
            ASSERT_EQ(mkdir((big + "/d" + std::to_string(i)).c_str(), 0755), 0);
        }
    }
    std::set<std::string> seen;
    size_t folders = 0;
    bool filesBegan = false;
    // Each page is put in order apart from the rest: across the pages
    // every name follows the one before it within its group, by bytes.
    std::string previous;
    // The loop has no bound of its own: a page with fewer than 1000 entries ends it, here the
    // third. previous, seen and filesBegan live outside it, so the border between two pages is
    // checked like the entries within one.
    for (int offset = 0;; offset += 1000) {
        Json::Value params = Path("/photos/big");
        params["offset"] = std::to_string(offset);  // as the GET form sends it
        params["limit"] = 1000;
        const Json::Value page = Call(kFilesAlice, "list", params);
        ASSERT_EQ(page["code"], 0) << page;
        EXPECT_EQ(page["data"]["total"], kEntries + 5);
        for (const Json::Value& entry : page["data"]["entries"]) {
            const std::string name = entry["name"].asString();
            EXPECT_TRUE(seen.insert(name).second) << entry;
            if (entry["type"] == "folder") {
                EXPECT_FALSE(filesBegan) << "a folder after the files: " << entry;
                ++folders;
            } else if (!filesBegan) {
                // The first entry that is no folder starts the second group, so the comparison
                // starts over from the empty string, which is less than any name.
                filesBegan = true;
                previous.clear();
            }
            // Byte order puts f10 before f2 and d500 after d2000. The comparison is strict, so a
            // name repeated next to itself fails here too.
            EXPECT_LT(previous, name) << "out of order after " << previous;
            previous = name;
        }
        if (page["data"]["entries"].size() < 1000) break;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kEntries + 5));
    EXPECT_EQ(folders, 5u);
}

TEST_F(FilesTest, ListRefusesWhatTheUserMayNotReachAndEveryWayOut) {
    struct Case {
        const FilesUser* user;
        std::string path;
        int code;
    };
    const Case cases[] = {
        {&kFilesCarol, "/photos", 2002},                     // ACL none
        {&kFilesAlice, "/nosuch", 2002},                     // no such share: the same
        {&kFilesBob, "/photos/private", 2007},               // alice's 0700 folder
        {&kFilesAlice, "/photos/escape", 2008},              // a relative link out
        {&kFilesAlice, "/photos/absolute", 2008},            // an absolute link out
        {&kFilesAlice, "/photos/docs/../..", 2001},          // ".."
        {&kFilesAlice, "/photos/#snapshot/s3-hidden", 2005}, // hidden
        {&kFilesAlice, "/photos/#snapshot/nosuch", 2005},
        {&kFilesAlice, "/photos/#snapshot", 2001},           // no snapshot named
        {&kFilesAlice, "/photos/docs/nosuch", 2006},
        {&kFilesAlice, "/photos/inside", 2009},              // a link inside, to a file
        {&kFilesAlice, "photos", 2001},
    };
    // A refusal is still an answer: Call expects exit status 0, and the reason is in the code,
    // with a message under data.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user->name) + " " + c.path);
        const Json::Value answer = Call(*c.user, "list", Path(c.path));
        EXPECT_EQ(answer["code"], c.code) << answer;
        EXPECT_TRUE(answer["data"]["message"].isString()) << answer;
    }
}

TEST_F(FilesTest, NamesThatAreNotUtf8AreShownMarkedAndCanBeNamedAgain) {
    const std::string name = "caf\xe9";  // Latin-1
    ASSERT_EQ(mkdir((share_ + "/docs/" + name).c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(share_ + "/docs/" + name + "/in.txt", "x"));
    const Json::Value listed = Call(kFilesAlice, "list", Path("/photos/docs"));
    ASSERT_EQ(listed["code"], 0) << listed;
    // The folder is entry 0 because folders come before a.txt. Its byte E9 alone is not valid
    // UTF-8: name shows U+FFFD (EF BF BD) in its place, which cannot be turned back, while ename
    // keeps it as %E9.
    const Json::Value& entry = listed["data"]["entries"][0];
    EXPECT_EQ(entry["name"], "caf\xef\xbf\xbd");
    EXPECT_EQ(entry["ename"], "caf%E9");
    Json::Value params;
    params["epath"] = "/photos/docs/" + entry["ename"].asString();
    const Json::Value inside = Call(kFilesAlice, "list", params);
    ASSERT_EQ(inside["code"], 0) << inside;
    EXPECT_EQ(inside["data"]["entries"][0]["name"], "in.txt");
}

}  // namespace
}  // namespace orva::testing
