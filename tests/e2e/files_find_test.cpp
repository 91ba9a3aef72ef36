// ORVA.Files "find" as real users on a real btrfs share: hits live and in
// snapshots merged by path, names matched with ASCII letters in either
// case, folders the user may not read, links and mount points left alone,
// paging, the walk's bound, and names that are not UTF-8.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "files_fixture.h"

namespace orva::testing {
namespace {

// Searches a folder by part of a name and checks which entries come back, in what order, and
// whether they are found live, in snapshots or both. The tests set up the share directly on disk,
// ask through Find as a chosen user, and reduce the answer with Paths or Strings to plain lists.
// Those lists are compared whole, so a hit that is missing, repeated or out of order fails the
// test.
class FilesFindTest : public FilesTest {
protected:
    Json::Value Find(const FilesUser& user, const std::string& folder, const std::string& text) {
        Json::Value params = Path(folder);
        params["name"] = text;
        return Call(user, "find", params);
    }

    // An answer without hits, such as a refusal, gives an empty list here. A test that expects no
    // paths must therefore check the code first, or an error would pass for an empty result.
    static std::vector<std::string> Paths(const Json::Value& answer) {
        std::vector<std::string> paths;
        for (const Json::Value& hit : answer["data"]["hits"])
            paths.push_back(hit["path"].asString());
        return paths;
    }

    static std::vector<std::string> Strings(const Json::Value& array) {
        std::vector<std::string> strings;
        for (const Json::Value& item : array) strings.push_back(item.asString());
        return strings;
    }

    // A failed ASSERT returns from this helper alone; the caller needs ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    void Snapshot(const std::string& name) {
        const CommandResult created =
            RunOrva({"snapshot", "create", "photos", "--config", config_, "--name", name});
        ASSERT_EQ(created.status, 0) << created.err;
    }
};

using Names = std::vector<std::string>;

TEST_F(FilesFindTest, MergesLiveAndSnapshotHitsByPathDeletedOnesToo) {
    const Json::Value answer = Find(kFilesAlice, "/photos", "txt");
    ASSERT_EQ(answer["code"], 0) << answer;
    const Json::Value& data = answer["data"];
    EXPECT_EQ(Paths(answer),
              (Names{"/photos/docs/a.txt", "/photos/docs/gone.txt", "/photos/private/secret.txt"}));
    EXPECT_EQ(data["total"], 3);
    EXPECT_EQ(data["offset"], 0);
    EXPECT_EQ(data["truncated"], false);
    const Json::Value& live = data["hits"][0];
    EXPECT_EQ(live["name"], "a.txt");
    EXPECT_EQ(live["type"], "file");
    EXPECT_EQ(live["live"], true);
    // s3-hidden holds it too, but is never shown.
    EXPECT_EQ(Strings(live["snapshots"]), (Names{"s1", "s2", "s4"}));
    const Json::Value& gone = data["hits"][1];
    // With no live entry left, the type can come only from the snapshot's copy.
    EXPECT_EQ(gone["live"], false);
    EXPECT_EQ(gone["type"], "file");
    EXPECT_EQ(Strings(gone["snapshots"]), (Names{"s1"}));

    // A search that starts lower still gives paths from the share's name down, not relative to the
    // folder searched.
    const Json::Value below = Find(kFilesAlice, "/photos/docs", "gone");
    ASSERT_EQ(below["code"], 0) << below;
    EXPECT_EQ(Paths(below), (Names{"/photos/docs/gone.txt"}));
}

TEST_F(FilesFindTest, MatchesAsciiLettersInEitherCaseOnly) {
    ASSERT_TRUE(WriteFile(share_ + "/docs/Report.PDF", "x"));
    ASSERT_TRUE(WriteFile(share_ + "/docs/\xc3\x89t\xc3\xa9.txt", "x"));  // "Été.txt"
    struct Case {
        std::string text;
        Names paths;
    };
    // A match may cover the whole name or a part of it, as rEpOrT does. The two accented letters
    // differ in their second byte, 89 against A9, and bytes beyond ASCII are compared as they are.
    const Case cases[] = {
        {"A.TXT", {"/photos/docs/a.txt"}},
        {"report.pdf", {"/photos/docs/Report.PDF"}},
        {"rEpOrT", {"/photos/docs/Report.PDF"}},
        {"\xc3\x89t\xc3\xa9", {"/photos/docs/\xc3\x89t\xc3\xa9.txt"}},
        {"\xc3\xa9t\xc3\xa9", {}},  // "été": only ASCII letters fold
        {"nothing-like-it", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Json::Value answer = Find(kFilesAlice, "/photos/docs", c.text);
        ASSERT_EQ(answer["code"], 0) << answer;
        EXPECT_EQ(Paths(answer), c.paths);
    }
}

TEST_F(FilesFindTest, AFolderTheUserMayNotEnterAddsNothingFromInside) {
    // The folder bob may not enter is passed over: the search still answers with code 0, not with
    // a refusal.
    const Json::Value secret = Find(kFilesBob, "/photos", "secret");
    ASSERT_EQ(secret["code"], 0) << secret;
    EXPECT_EQ(secret["data"]["hits"].size(), 0u) << secret;
    // The folder itself is an entry of one bob may read.
    const Json::Value folder = Find(kFilesBob, "/photos", "priv");
    ASSERT_EQ(folder["code"], 0) << folder;
    EXPECT_EQ(Paths(folder), (Names{"/photos/private"}));
    EXPECT_EQ(folder["data"]["hits"][0]["type"], "folder");
    EXPECT_EQ(Strings(folder["data"]["hits"][0]["snapshots"]), (Names{"s1", "s2", "s4"}));
}

TEST_F(FilesFindTest, NeitherFollowsLinksNorEntersAMountPoint) {
    ASSERT_EQ(mkdir((root_ + "/outdir").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(root_ + "/outdir/match.txt", "x"));
    // One link leads out of the share and one to a folder within it. Followed, the first would
    // give outlink/match.txt and the second would list a.txt again below docslink.
    ASSERT_EQ(symlink((root_ + "/outdir").c_str(), (share_ + "/outlink").c_str()), 0);
    ASSERT_EQ(symlink("docs", (share_ + "/docslink").c_str()), 0);
    const std::string mounted = share_ + "/docs/mounted";
    ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
    ASSERT_EQ(mount("orva-test", mounted.c_str(), "tmpfs", 0, "size=1m"), 0) << errno;
    // Declared once the mount has succeeded, so it undoes just that. The destructor also runs when
    // a later ASSERT returns early, and the mount is gone before the fixture's TearDown;
    // MNT_DETACH lets it go even while in use.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mounted};
    // Written after the mount, so the file lies in the tmpfs and not in the share's own folder
    // beneath it.
    ASSERT_TRUE(WriteFile(mounted + "/match.txt", "x"));

    const Json::Value matches = Find(kFilesAlice, "/photos", "match");
    ASSERT_EQ(matches["code"], 0) << matches;
    EXPECT_EQ(matches["data"]["hits"].size(), 0u) << matches;
    const Json::Value a = Find(kFilesAlice, "/photos", "a.txt");
    EXPECT_EQ(Paths(a), (Names{"/photos/docs/a.txt"}));
    const Json::Value links = Find(kFilesAlice, "/photos", "link");
    ASSERT_EQ(links["code"], 0) << links;
    EXPECT_EQ(Paths(links), (Names{"/photos/docslink", "/photos/outlink"}));
    for (const Json::Value& hit : links["data"]["hits"]) {
        EXPECT_EQ(hit["type"], "link");
        EXPECT_EQ(hit["live"], true);
        // Both links were made after the fixture's snapshots, so no snapshot holds them.
        EXPECT_EQ(hit["snapshots"].size(), 0u);
    }
    // The mount point itself is an entry of docs, shown; what it holds is not.
    EXPECT_EQ(Paths(Find(kFilesAlice, "/photos", "mounted")), (Names{"/photos/docs/mounted"}));
}

TEST_F(FilesFindTest, PagesWithoutLosingOrRepeatingAHit) {
    ASSERT_EQ(mkdir((share_ + "/docs/many").c_str(), 0755), 0);
    // Starting at 100 keeps the numbers at three digits, so that the order by path is also the
    // order by number; hit-10 would sort before hit-9.
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(WriteFile(share_ + "/docs/many/hit-" + std::to_string(100 + i), ""));
    }
    Names all;
    // The offsets 0, 10, 20 and 30 give pages of 10, 10, 5 and 0 hits. The last lies past the end
    // and is still a good answer, with the total of 25.
    for (int offset = 0; offset <= 30; offset += 10) {
        Json::Value params = Path("/photos");
        params["name"] = "HIT-";
        params["offset"] = offset;
        params["limit"] = std::to_string(10);  // as the GET form sends it
        const Json::Value page = Call(kFilesBob, "find", params);
        ASSERT_EQ(page["code"], 0) << page;
        EXPECT_EQ(page["data"]["total"], 25);
        // The test for 30 must come first: 25u - 30 wraps round to a huge unsigned number, and min
        // would then expect 10 hits.
        EXPECT_EQ(page["data"]["hits"].size(), offset < 30 ? std::min(10u, 25u - offset) : 0u);
        for (const std::string& path : Paths(page)) all.push_back(path);
    }
    ASSERT_EQ(all.size(), 25u);
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(all[static_cast<size_t>(i)], "/photos/docs/many/hit-" + std::to_string(100 + i));
    }
}

TEST_F(FilesFindTest, StopsAtItsBoundAndSaysSo) {
    // 60,000 entries, live and in three snapshots: past the 200,000 read.
    const std::string big = share_ + "/big";
    ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
    // Only names count here, so the files stay empty. Each descriptor is closed at once, or the
    // loop would run into the process's limit on open files.
    for (int i = 0; i < 60000; ++i) {
        const std::string path = big + "/f" + std::to_string(i);
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    }
    // The fixture's own snapshots are older than big/ and add nothing to the count; these three
    // bring it to 4 times 60,000, or 240,000 entries.
    for (const char* name : {"t1", "t2", "t3"}) ASSERT_NO_FATAL_FAILURE(Snapshot(name));
    const Json::Value answer = Find(kFilesAlice, "/photos/big", "f1");
    ASSERT_EQ(answer["code"], 0) << answer;
    // Reaching the bound is no error: the code stays 0 and the hits found so far are given. How
    // many there are is printed on failure but not fixed.
    EXPECT_EQ(answer["data"]["truncated"], true) << answer["data"]["total"];
    EXPECT_EQ(answer["data"]["hits"][0]["live"], true);
}

TEST_F(FilesFindTest, NamesThatAreNotUtf8AreCarriedEncoded) {
    const std::string folder = share_ + "/docs/caf\xe9";  // Latin-1
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(folder + "/menu.txt", "x"));
    const Json::Value menu = Find(kFilesAlice, "/photos", "menu");
    ASSERT_EQ(menu["code"], 0) << menu;
    const Json::Value& hit = menu["data"]["hits"][0];
    // The byte E9 alone is not valid UTF-8. The path shows the replacement character U+FFFD, three
    // bytes, in its place, which loses the real name; epath keeps it as %E9.
    EXPECT_EQ(hit["path"], "/photos/docs/caf\xef\xbf\xbd/menu.txt");
    EXPECT_EQ(hit["epath"], "/photos/docs/caf%E9/menu.txt");
    EXPECT_EQ(hit["name"], "menu.txt");
    // The file's own name is valid UTF-8 and needs no ename, although its path needs an epath
    // because of the folder. The folder as a hit, below, has both.
    EXPECT_FALSE(hit.isMember("ename"));
    const Json::Value caf = Find(kFilesAlice, "/photos", "caf");
    ASSERT_EQ(caf["code"], 0) << caf;
    EXPECT_EQ(caf["data"]["hits"][0]["ename"], "caf%E9");
    EXPECT_EQ(caf["data"]["hits"][0]["epath"], "/photos/docs/caf%E9");
}

TEST_F(FilesFindTest, RefusesABadNameOrFolder) {
    struct Case {
        std::string path;
        Json::Value name;
        int code;
        std::string refused;  // data's "name", when the code is 2001
    };
    // A row has one thing wrong with it, so the code can be put down to that: the rows with a bad
    // path search for plain "a", and the rows with a bad name use a folder bob can search.
    const Case cases[] = {
        {"/photos", Json::Value(), 2001, "name"},
        {"/photos", "", 2001, "name"},
        {"/photos", std::string(256, 'a'), 2001, "name"},
        {"/photos", 7, 2001, "name"},
        {"/photos/#snapshot/s1", "a", 2001, "path"},
        {"/photos/docs/a.txt", "a", 2009, ""},
        {"/photos/docs/nosuch", "a", 2006, ""},
        {"/photos/private", "a", 2007, ""},  // bob's, below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.name.toStyledString());
        Json::Value params = Path(c.path);
        // A null name stands for a call that leaves the parameter out, not one that sends null.
        if (!c.name.isNull()) params["name"] = c.name;
        const Json::Value answer = Call(kFilesBob, "find", params);
        EXPECT_EQ(answer["code"], c.code) << answer;
        EXPECT_TRUE(answer["data"]["message"].isString()) << answer;
        if (!c.refused.empty()) {
            EXPECT_EQ(answer["data"]["name"], c.refused) << answer;
        }
    }
    // The longest name allowed, one byte under the 256 refused above. Nothing matches it, and that
    // too is code 0.
    EXPECT_EQ(Find(kFilesAlice, "/photos", std::string(255, 'a'))["code"], 0);
}

}  // namespace
}  // namespace orva::testing
