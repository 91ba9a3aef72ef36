// A bad day in alice's folder /photos/team, on the ORVA.Files tree
// (files_fixture.h): the folder as it was in the snapshot "before", then
// what ransomware or a sync gone wrong does to it, recorded by the test as
// it does it, to check `changes` and `rollback` against.
//
// Before: team/ with 2024/, 2024/q1/, 2025/, photos/, keep/ and old/, 527
// files in all, each of its own size, mode 0640 or 0600 and a modification
// time with nanoseconds. The bad day: 500 files rewritten as NAME.locked
// and the original removed; a note HOW-TO-RECOVER.txt added in every
// folder; 8 files deleted; 4 rewritten in place (one with a new size, one
// with new bytes of the same size and time but for the nanoseconds, one
// with a new mode, one with a new time); old/ replaced by a file; a link
// that leads out of the share added (a link is an entry, never followed).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "files_fixture.h"

namespace orva::testing {

// One entry of a tree as a test compares it: lstat's type, mode, size and
// modification time, and a file's bytes or a link's target.
struct TreeItem {
    mode_t mode = 0;
    off_t size = 0;
    struct timespec mtime {};
    std::string content;

    bool operator==(const TreeItem& other) const {
        return mode == other.mode && content == other.content &&
               (S_ISDIR(mode) || (size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
                                  mtime.tv_nsec == other.mtime.tv_nsec));
    }
};

// Every entry below `root` by its path relative to it ("a/b"); no link
// followed.
inline void ReadTree(const std::string& root, const std::string& prefix,
                     std::map<std::string, TreeItem>& tree) {
    for (const std::string& name : Entries(prefix.empty() ? root : root + "/" + prefix)) {
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        const std::string path = root + "/" + relative;
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) continue;
        TreeItem item;
        item.mode = status.st_mode;
        item.size = status.st_size;
        item.mtime = status.st_mtim;
        if (S_ISREG(status.st_mode)) item.content = ReadFile(path);
        if (S_ISLNK(status.st_mode)) item.content = LinkTarget(path);
        tree[relative] = item;
        if (S_ISDIR(status.st_mode)) ReadTree(root, relative, tree);
    }
}

inline std::map<std::string, TreeItem> Tree(const std::string& root) {
    std::map<std::string, TreeItem> tree;
    ReadTree(root, "", tree);
    return tree;
}

class BadDayTest : public FilesTest {
protected:
    static constexpr int kLocked = 500;
    static constexpr int kDeleted = 8;
    static constexpr char kNote[] = "HOW-TO-RECOVER.txt";

    void SetUp() override {
        FilesTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        ASSERT_NO_FATAL_FAILURE(MakeWork());
        const CommandResult taken = RunOrva(
            {"snapshot", "create", "photos", "--config", config_, "--name", "before"});
        ASSERT_EQ(taken.status, 0) << taken.err;
        snapshotTree_ = Tree(share_ + "/#snapshot/before/team");
    }

    void Folder(const std::string& relative, mode_t mode = 0755) {
        const std::string path = share_ + relative;
        ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(chown(path.c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
    }

    // An alice file with a time of its own to the nanosecond.
    void File(const std::string& relative, const std::string& content, mode_t mode, long nsec) {
        ASSERT_TRUE(AliceFile(relative, content, kFilesFirstMtime, mode)) << relative;
        const struct timespec times[2] = {{kFilesFirstMtime, nsec}, {kFilesFirstMtime, nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, (share_ + relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    void MakeWork() {
        for (const char* folder : {"/team", "/team/2024", "/team/2024/q1", "/team/2025",
                                   "/team/photos", "/team/keep", "/team/old"}) {
            ASSERT_NO_FATAL_FAILURE(Folder(folder));
        }
        const std::vector<std::pair<std::string, int>> counts = {
            {"/team/2024/q1", 150}, {"/team/2024", 100}, {"/team/2025", 150},
            {"/team/photos", 105},  {"/team", 15},       {"/team/keep", 5},
            {"/team/old", 2}};
        int n = 0;
        for (const auto& [folder, count] : counts) {
            for (int i = 0; i < count; ++i, ++n) {
                const std::string relative = folder + "/file-" + std::to_string(n) + ".txt";
                ASSERT_NO_FATAL_FAILURE(File(relative, std::string(static_cast<size_t>(n % 97 + 1), static_cast<char>('a' + n % 26)) +
                                                           " file " + std::to_string(n) + "\n",
                                             n % 2 == 0 ? 0640 : 0600, 1000 + n));
                if (folder != "/team/old") files_.push_back(relative);
            }
        }
    }

    // What the day does, each change recorded with the kind `changes`
    // names it by, by its path below /photos/team.
    void BadDay() {
        auto record = [this](const std::string& relative, const char* kind) {
            expected_[relative.substr(std::string("/team/").size())] = kind;
        };
        size_t next = 0;
        for (; next < kLocked; ++next) {
            const std::string& original = files_[next];
            const std::string locked = original + ".locked";
            ASSERT_TRUE(AliceFile(locked, "\x01\x02 encrypted " + original, kFilesFirstMtime + kFilesDay,
                                  0600));
            ASSERT_EQ(unlink((share_ + original).c_str()), 0);
            record(original, "removed");
            record(locked, "added");
        }
        for (const char* folder : {"/team", "/team/2024", "/team/2024/q1", "/team/2025",
                                   "/team/photos", "/team/keep"}) {
            const std::string note = std::string(folder) + "/" + kNote;
            ASSERT_TRUE(AliceFile(note, "pay us\n", kFilesFirstMtime + kFilesDay, 0644));
            record(note, "added");
        }
        for (int i = 0; i < kDeleted; ++i, ++next) {
            ASSERT_EQ(unlink((share_ + files_[next]).c_str()), 0);
            record(files_[next], "removed");
        }
        // Rewritten in place: a new size; the same size and second but
        // another nanosecond; a new mode alone; a new time alone.
        const std::string& grown = files_[next++];
        ASSERT_TRUE(WriteFile(share_ + grown, ReadFile(share_ + grown) + "more\n"));
        record(grown, "modified");
        const std::string& same = files_[next++];
        struct stat was {};
        ASSERT_EQ(lstat((share_ + same).c_str(), &was), 0);
        std::string bytes = ReadFile(share_ + same);
        bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
        ASSERT_TRUE(WriteFile(share_ + same, bytes));
        const struct timespec nearly[2] = {was.st_atim, {was.st_mtim.tv_sec, was.st_mtim.tv_nsec + 1}};
        ASSERT_EQ(utimensat(AT_FDCWD, (share_ + same).c_str(), nearly, 0), 0);
        record(same, "modified");
        const std::string& moded = files_[next++];
        ASSERT_EQ(chmod((share_ + moded).c_str(), 0666), 0);
        record(moded, "modified");
        const std::string& touched = files_[next++];
        const struct timespec later[2] = {{kFilesFirstMtime + kFilesDay, 0},
                                          {kFilesFirstMtime + kFilesDay, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (share_ + touched).c_str(), later, 0), 0);
        record(touched, "modified");
        ASSERT_EQ(system(("rm -rf '" + share_ + "/team/old'").c_str()), 0);
        ASSERT_TRUE(AliceFile("/team/old", "a file where a folder was\n", kFilesFirstMtime, 0644));
        record("/team/old", "type");
        ASSERT_EQ(symlink("../../outside.txt", (share_ + "/team/escape").c_str()), 0);
        ASSERT_EQ(lchown((share_ + "/team/escape").c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
        record("/team/escape", "added");
    }

    // Every change `changes` names, page by page (`limit` each), by path
    // below the folder, with its kind; `answer` is the first page's.
    std::map<std::string, std::string> AllChanges(const std::string& folder, const std::string& from,
                                                  unsigned limit, Json::Value& answer) {
        std::map<std::string, std::string> kinds;
        for (unsigned offset = 0;; offset += limit) {
            Json::Value params = Path(folder);
            params["from"] = from;
            params["offset"] = offset;
            params["limit"] = limit;
            const Json::Value page = Call(kFilesAlice, "changes", params);
            EXPECT_EQ(page["code"], 0) << page;
            if (offset == 0) answer = page;
            for (const Json::Value& entry : page["data"]["entries"]) {
                const std::string path = entry["path"].asString();
                EXPECT_EQ(path.rfind(folder + "/", 0), 0u) << path;
                kinds[path.substr(folder.size() + 1)] = entry["kind"].asString();
            }
            if (page["data"]["entries"].size() < limit) break;
        }
        return kinds;
    }

    std::vector<std::string> files_;  // below /photos, but those of old/
    std::map<std::string, std::string> expected_;
    std::map<std::string, TreeItem> snapshotTree_;  // team/ in "before"
};

}  // namespace orva::testing
