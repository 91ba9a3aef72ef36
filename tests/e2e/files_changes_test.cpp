// ORVA.Files "changes" as real users on a real btrfs share: what a bad
// day did to a folder since a snapshot, named entry by entry against the
// test's own record of what it did; between two snapshots; paged; as the
// user, never through a link or into a mount point, never from a hidden
// snapshot.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bad_day.h"
#include "base/unique_fd.h"

namespace orva::testing {
namespace {

TEST_F(BadDayTest, ChangesNamesExactlyWhatTheDayDidPagedAndTotalledByKind) {
    ASSERT_NO_FATAL_FAILURE(BadDay());
    Json::Value whole;
    const std::map<std::string, std::string> changes =
        AllChanges("/photos/team", "before", 5000, whole);
    EXPECT_EQ(changes, expected_);
    std::map<std::string, unsigned> totals;
    for (const auto& [path, kind] : expected_) ++totals[kind];
    const Json::Value& data = whole["data"];
    EXPECT_EQ(data["total"].asUInt64(), expected_.size());
    for (const char* kind : {"added", "removed", "modified", "type"}) {
        EXPECT_EQ(data["totals"][kind].asUInt(), totals[kind]) << kind;
    }
    EXPECT_EQ(data["truncated"], false);
    EXPECT_EQ(data["to"], Json::Value());
    EXPECT_EQ(data["digest"].asString().size(), 64u);

    // Pages of 97 give the same entries in the same order.
    Json::Value first;
    EXPECT_EQ(AllChanges("/photos/team", "before", 97, first), changes);
    EXPECT_EQ(first["data"]["entries"][0], data["entries"][0]);
    EXPECT_EQ(first["data"]["digest"], data["digest"]);

    // Each side as lstat has it; absent where the entry is not.
    for (const Json::Value& entry : data["entries"]) {
        const std::string name = entry["path"].asString();
        const std::string kind = entry["kind"].asString();
        SCOPED_TRACE(name);
        if (name == "/photos/team/old") {
            EXPECT_EQ(entry["from"]["type"], "folder");
            EXPECT_EQ(entry["to"]["type"], "file");
        } else if (name == "/photos/team/escape") {
            EXPECT_EQ(entry["to"]["type"], "link");  // listed, not entered
        }
        EXPECT_EQ(entry["from"].isNull(), kind == "added");
        EXPECT_EQ(entry["to"].isNull(), kind == "removed");
        if (kind == "removed" && entry["from"]["type"] == "file") {
            struct stat was {};
            const std::string inSnapshot = share_ + "/#snapshot/before" + name.substr(7);
            ASSERT_EQ(lstat(inSnapshot.c_str(), &was), 0);
            EXPECT_EQ(entry["from"]["size"], static_cast<Json::Int64>(was.st_size));
            EXPECT_EQ(entry["from"]["mtime"], static_cast<Json::Int64>(was.st_mtim.tv_sec));
            EXPECT_EQ(entry["from"]["mtime_ns"], static_cast<Json::Int64>(was.st_mtim.tv_nsec));
            EXPECT_EQ(entry["from"]["mode"].asUInt(), was.st_mode & 07777);
        }
    }
}

TEST_F(BadDayTest, TheDigestIsTheSameForTheSameChangesAndMovesWithAnyOtherChange) {
    ASSERT_NO_FATAL_FAILURE(BadDay());
    const std::string digest = Digest("/photos/team", "before");
    EXPECT_EQ(Digest("/photos/team", "before"), digest);
    // Only the nanoseconds of one file's time.
    const std::string file = share_ + files_.back();
    struct stat was {};
    ASSERT_EQ(lstat(file.c_str(), &was), 0);
    const struct timespec times[2] = {was.st_atim, {was.st_mtim.tv_sec, was.st_mtim.tv_nsec + 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_NE(Digest("/photos/team", "before"), digest);
}

TEST_F(FilesTest, ChangesBetweenTwoSnapshotsAndFromAnyOfThemToTheLiveShare) {
    struct Case {
        std::string from;
        std::string to;
        std::map<std::string, std::string> kinds;
    };
    const Case cases[] = {
        {"s1", "s2", {{"a.txt", "modified"}, {"gone.txt", "removed"}}},
        {"s2", "s4", {{"a.txt", "modified"}}},
        {"s4", "", {}},
        {"s2", "s1", {{"a.txt", "modified"}, {"gone.txt", "added"}}},  // the other way
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " to " + (c.to.empty() ? "live" : c.to));
        Json::Value params = Path("/photos/docs");
        params["from"] = c.from;
        if (!c.to.empty()) params["to"] = c.to;
        const Json::Value answer = Call(kFilesBob, "changes", params);  // read access is enough
        ASSERT_EQ(answer["code"], 0) << answer;
        std::map<std::string, std::string> kinds;
        for (const Json::Value& entry : answer["data"]["entries"]) {
            kinds[entry["name"].asString()] = entry["kind"].asString();
        }
        EXPECT_EQ(kinds, c.kinds);
    }
    // The share's root: its #snapshot folder is no content, and the links
    // that lead out are entries like files, the same in both.
    Json::Value params = Path("/photos");
    params["from"] = "s1";
    const Json::Value root = Call(kFilesAlice, "changes", params);
    ASSERT_EQ(root["code"], 0) << root;
    std::map<std::string, std::string> kinds;
    for (const Json::Value& entry : root["data"]["entries"]) {
        kinds[entry["path"].asString()] = entry["kind"].asString();
    }
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"/photos/docs/a.txt", "modified"},
                                                         {"/photos/docs/gone.txt", "removed"}}));
}

// A folder that is a mount point now is not entered (what the mount holds
// is no change of the share's), and a link put in a folder's place is one
// change of type, not followed to what it leads to.
TEST_F(FilesTest, ChangesEnterNoMountPointAndFollowNoLink) {
    for (const char* folder : {"/docs/mnt", "/docs/sub"}) {
        ASSERT_EQ(mkdir((share_ + folder).c_str(), 0755), 0);
        ASSERT_TRUE(AliceFile(std::string(folder) + "/kept.txt", "kept\n", kFilesFirstMtime, 0644));
    }
    const CommandResult taken =
        RunOrva({"snapshot", "create", "photos", "--config", config_, "--name", "s5"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    const std::string mounted = share_ + "/docs/mnt";
    ASSERT_EQ(mount("orva-test", mounted.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << errno;
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mounted};
    ASSERT_TRUE(WriteFile(mounted + "/other.txt", "not the share's\n"));
    ASSERT_EQ(mkdir((root_ + "/outdir").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(root_ + "/outdir/out.txt", "outside\n"));
    ASSERT_EQ(system(("rm -rf '" + share_ + "/docs/sub'").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/outdir").c_str(), (share_ + "/docs/sub").c_str()), 0);

    Json::Value params = Path("/photos/docs");
    params["from"] = "s5";
    const Json::Value answer = Call(kFilesAlice, "changes", params);
    ASSERT_EQ(answer["code"], 0) << answer;
    std::map<std::string, std::string> kinds;
    for (const Json::Value& entry : answer["data"]["entries"]) {
        kinds[entry["path"].asString()] = entry["kind"].asString();
    }
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"/photos/docs/sub", "type"}}));
    EXPECT_EQ(answer["data"]["entries"][0]["to"]["type"], "link");
}

// A tree deeper than the walk's levels, or than the descriptors a process
// has (a pair a level), stops the walk as its other bounds do: the answer
// says truncated (the page then asks for a smaller folder), never "Too
// many open files", and the walk never runs past its stack.
TEST_F(FilesTest, ChangesOfATreeDeeperThanTheWalkReachesStopAtTheirBound) {
    const auto chain = [this](unsigned levels) {
        UniqueFd at(open((share_ + "/docs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(mkdirat(at.get(), "deep", 0755), 0);
        for (unsigned i = 1; i < levels; ++i) {
            at = UniqueFd(openat(at.get(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            EXPECT_EQ(mkdirat(at.get(), "deep", 0755), 0) << i;
        }
        at = UniqueFd(openat(at.get(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const UniqueFd file(
            openat(at.get(), "bottom.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        EXPECT_EQ(write(file.get(), "before\n", 7), 7);
        return at;
    };
    struct rlimit own {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    struct Restore {
        struct rlimit limit;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{own};
    const struct {
        const char* what;
        unsigned levels;
        rlim_t descriptors;
        bool truncated;
    } cases[] = {
        {"300 levels", 300, 1024, false},
        {"300 levels, 128 descriptors", 300, 128, true},
        {"past the walk's 1,024 levels", 1025, 4096, true},
    };
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf '" + share_ + "/docs/deep'").c_str()), 0);
        const UniqueFd bottom = chain(c.levels);
        const std::string name = "deep" + std::to_string(++made);
        const CommandResult taken =
            RunOrva({"snapshot", "create", "photos", "--config", config_, "--name", name});
        ASSERT_EQ(taken.status, 0) << taken.err;
        const UniqueFd file(openat(bottom.get(), "bottom.txt", O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_EQ(write(file.get(), "after\n", 6), 6);

        struct rlimit limit = own;
        limit.rlim_cur = c.descriptors;
        limit.rlim_max = std::max<rlim_t>(own.rlim_max, c.descriptors);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        Json::Value params = Path("/photos/docs");
        params["from"] = name;
        const Json::Value answer = Call(kFilesAlice, "changes", params);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
        ASSERT_EQ(answer["code"], 0) << answer;
        EXPECT_EQ(answer["data"]["truncated"], c.truncated) << answer["data"];
        const Json::Value& entries = answer["data"]["entries"];
        const bool found = entries.size() == 1 && entries[0]["name"] == "bottom.txt" &&
                           entries[0]["kind"] == "modified";
        EXPECT_EQ(found, !c.truncated) << answer["data"];
    }
}

TEST_F(FilesTest, ChangesAreRefusedWithTheRightCode) {
    struct Case {
        const char* what;
        FilesUser user;
        std::string path;
        Json::Value from;
        Json::Value to;
        int code;
    };
    const Case cases[] = {
        {"a hidden snapshot", kFilesAlice, "/photos/docs", "s3-hidden", Json::Value(), 2005},
        {"a hidden snapshot to", kFilesAlice, "/photos/docs", "s1", "s3-hidden", 2005},
        {"no such snapshot", kFilesAlice, "/photos/docs", "s9", Json::Value(), 2005},
        {"not a snapshot's name", kFilesAlice, "/photos/docs", "../s1", Json::Value(), 2005},
        {"no from", kFilesAlice, "/photos/docs", Json::Value(), Json::Value(), 2001},
        {"a snapshot's path", kFilesAlice, "/photos/#snapshot/s1/docs", "s1", Json::Value(), 2001},
        {"a file", kFilesAlice, "/photos/docs/a.txt", "s1", Json::Value(), 2009},
        {"a link that leads out", kFilesAlice, "/photos/escape", "s1", Json::Value(), 2008},
        {"a folder the user may not enter", kFilesBob, "/photos/private", "s1", Json::Value(),
         2007},
        {"a user without access", kFilesCarol, "/photos/docs", "s1", Json::Value(), 2002},
        {"not in the snapshot", kFilesAlice, "/photos/new", "s1", Json::Value(), 2006},
    };
    ASSERT_EQ(mkdir((share_ + "/new").c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value params = Path(c.path);
        if (!c.from.isNull()) params["from"] = c.from;
        if (!c.to.isNull()) params["to"] = c.to;
        const Json::Value answer = Call(c.user, "changes", params);
        EXPECT_EQ(answer["code"], c.code) << answer;
        EXPECT_TRUE(answer["data"]["message"].isString()) << answer;
    }
}

}  // namespace
}  // namespace orva::testing
