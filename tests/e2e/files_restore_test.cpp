// ORVA.Files "restore" as real users on a real btrfs share: a version
// written beside the live item, over it once confirmed, or back in its
// place where it is gone; folders copied or merged; as the user, never
// through a link that leads out; on btrfs by sharing the blocks.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "posix_acl.h"

namespace orva::testing {
namespace {

// Builds on the tree of FilesTest: a test changes the live items, takes a further snapshot where
// it needs one, restores through `orva call`, and compares the result with its version under
// "/#snapshot" in the share. Paths given to the helpers that touch the disk are relative to
// share_; those sent in a request start with "/photos".
class FilesRestoreTest : public FilesTest {
protected:
    // Takes a visible snapshot of the share as it is now. A failed ASSERT leaves this helper alone
    // and not the test; a test that must stop on it wraps the call in ASSERT_NO_FATAL_FAILURE.
    void Snapshot(const std::string& name) {
        const CommandResult created =
            RunOrva({"snapshot", "create", "photos", "--config", config_, "--name", name});
        ASSERT_EQ(created.status, 0) << created.err;
    }

    // The mode is set again with chmod because mkdir cuts it by the umask. The mtime comes last,
    // but lasts only until something is made in the folder: a test that fills the folder and needs
    // a fixed time calls SetMtime afterwards.
    void AliceFolder(const std::string& relative, mode_t mode, time_t mtime) {
        const std::string path = share_ + relative;
        ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
        SetMtime(relative, mtime);
    }

    void SetMtime(const std::string& relative, time_t mtime) {
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (share_ + relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // A null confirm, the default, is left out of the request, so that an unconfirmed restore can
    // be asked for.
    Json::Value Restore(const FilesUser& user, const std::string& path, const std::string& mode,
                        const Json::Value& confirm = Json::Value()) {
        Json::Value params = Path(path);
        params["mode"] = mode;
        if (!confirm.isNull()) params["confirm"] = confirm;
        return Call(user, "restore", params);
    }

    // {"size", "mtime"} of the live item, as list shows it.
    Json::Value Shown(const std::string& relative) {
        struct stat looked {};
        EXPECT_EQ(lstat((share_ + relative).c_str(), &looked), 0) << relative;
        Json::Value confirm(Json::objectValue);
        confirm["size"] = static_cast<Json::Int64>(looked.st_size);
        confirm["mtime"] = static_cast<Json::Int64>(looked.st_mtim.tv_sec);
        return confirm;
    }

    // What a restored item must keep of its version: bytes, mode, mtime;
    // and it is the restoring user's.
    void ExpectAsVersion(const std::string& restored, const std::string& version) {
        // lstat on both sides, so that a link would be compared as a link. The test reads both
        // items from the disk itself, not through a request.
        struct stat got {};
        struct stat want {};
        ASSERT_EQ(lstat((share_ + restored).c_str(), &got), 0) << restored;
        ASSERT_EQ(lstat((share_ + version).c_str(), &want), 0) << version;
        // st_mode holds the type as well as the permissions, so a folder in place of a file fails
        // here.
        EXPECT_EQ(got.st_mode, want.st_mode) << restored;
        EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec) << restored;
        EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec) << restored;
        // The owner is compared with alice, not with the version: a restore is made as the asking
        // user, and the tests that use this helper ask as alice.
        EXPECT_EQ(got.st_uid, kFilesAlice.uid) << restored;
        EXPECT_EQ(got.st_gid, kFilesAlice.gid) << restored;
        if (S_ISREG(want.st_mode)) {
            EXPECT_EQ(ReadFile(share_ + restored), ReadFile(share_ + version)) << restored;
        }
    }

    // No temporary of a restore is left in the live folder.
    void ExpectNoTemporaries(const std::string& relative) {
        for (const std::string& name : Entries(share_ + relative)) {
            // rfind from position 0 can match at the very start alone, so this is a test for the
            // prefix. Subfolders are not looked into.
            EXPECT_EQ(name.rfind(".orva-restore-", 0), std::string::npos)
                << relative << "/" << name;
        }
    }
};

// The live a.txt is at "version 2", written before s3-hidden and not changed for s4, while s1
// holds "version 0". Two restores in a row show that a copy's name that is taken gets a number,
// here "s1 2", and that the earlier copy keeps its bytes.
TEST_F(FilesRestoreTest, CopyWritesBesideTheLiveFileAsTheVersionWas) {
    const Json::Value first = Restore(kFilesAlice, "/photos/#snapshot/s1/docs/a.txt", "copy");
    ASSERT_EQ(first["code"], 0) << first;
    EXPECT_EQ(first["data"]["written"], "/photos/docs/a (restored from s1).txt");
    EXPECT_EQ(first["data"]["replaced"], false);
    EXPECT_EQ(first["data"]["files"], 1);
    EXPECT_EQ(first["data"]["folders"], 0);
    ExpectAsVersion("/docs/a (restored from s1).txt", "/#snapshot/s1/docs/a.txt");
    EXPECT_EQ(ReadFile(share_ + "/docs/a (restored from s1).txt"), "version 0\n");
    EXPECT_EQ(ReadFile(share_ + "/docs/a.txt"), "version 2\n");  // the live file as it was

    const Json::Value second = Restore(kFilesAlice, "/photos/#snapshot/s1/docs/a.txt", "copy");
    ASSERT_EQ(second["code"], 0) << second;
    EXPECT_EQ(second["data"]["written"], "/photos/docs/a (restored from s1 2).txt");
    EXPECT_EQ(ReadFile(share_ + "/docs/a (restored from s1).txt"), "version 0\n");
    ExpectAsVersion("/docs/a (restored from s1 2).txt", "/#snapshot/s1/docs/a.txt");
    ExpectNoTemporaries("/docs");
}

TEST_F(FilesRestoreTest, ACopysNameMarksTheStemOfAFileAndTheEndOfAFolder) {
    struct Case {
        std::string name;
        bool folder;
        std::string copy;
    };
    const Case cases[] = {
        {"photo.jpeg", false, "photo (restored from s5).jpeg"},
        {"archive.tar.gz", false, "archive.tar (restored from s5).gz"},  // the last dot
        {"README", false, "README (restored from s5)"},
        {".profile", false, ".profile (restored from s5)"},  // a hidden name has no extension
        {"album.2020", true, "album.2020 (restored from s5)"},
    };
    // All items must exist before s5 is taken, since the second loop restores them from it. The
    // live ones stay, which is what makes each restore choose a copy's name.
    for (const Case& c : cases) {
        if (c.folder) {
            AliceFolder("/docs/" + c.name, 0755, kFilesFirstMtime);
        } else {
            ASSERT_TRUE(AliceFile("/docs/" + c.name, c.name, kFilesFirstMtime, 0640));
        }
    }
    Snapshot("s5");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json::Value answer =
            Restore(kFilesAlice, "/photos/#snapshot/s5/docs/" + c.name, "copy");
        ASSERT_EQ(answer["code"], 0) << answer;
        EXPECT_EQ(answer["data"]["written"], "/photos/docs/" + c.copy);
        ExpectAsVersion("/docs/" + c.copy, "/#snapshot/s5/docs/" + c.name);
    }
}

TEST_F(FilesRestoreTest, OverwriteReplacesTheLiveFileAtOnceOnlyWhenConfirmedAsShown) {
    const std::string version = "/photos/#snapshot/s1/docs/a.txt";
    const Json::Value unconfirmed = Restore(kFilesAlice, version, "overwrite");
    EXPECT_EQ(unconfirmed["code"], 2010) << unconfirmed;

    // The confirmation is taken before the file changes: it says 10 bytes ("version 2" and its
    // newline) and day 2, while the live file then has 14 bytes and day 9. Neither matches, so the
    // request is refused and the new content stays.
    const Json::Value stale = Shown("/docs/a.txt");
    ASSERT_TRUE(
        AliceFile("/docs/a.txt", "changed since\n", kFilesFirstMtime + 9 * kFilesDay, 0600));
    const Json::Value refused = Restore(kFilesAlice, version, "overwrite", stale);
    EXPECT_EQ(refused["code"], 2010) << refused;
    EXPECT_EQ(ReadFile(share_ + "/docs/a.txt"), "changed since\n");

    // A reader that has the live file open goes on reading it whole: the
    // name moves to a new file, the old one is not written in.
    const int reader = open((share_ + "/docs/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct stat before {};
    ASSERT_EQ(fstat(reader, &before), 0);
    const Json::Value replaced = Restore(kFilesAlice, version, "overwrite", Shown("/docs/a.txt"));
    ASSERT_EQ(replaced["code"], 0) << replaced;
    EXPECT_EQ(replaced["data"]["written"], "/photos/docs/a.txt");
    EXPECT_EQ(replaced["data"]["replaced"], true);
    EXPECT_EQ(replaced["data"]["files"], 1);
    ExpectAsVersion("/docs/a.txt", "/#snapshot/s1/docs/a.txt");
    struct stat after {};
    ASSERT_EQ(stat((share_ + "/docs/a.txt").c_str(), &after), 0);
    // Another inode under the same name shows that a new file took the place of the old one, which
    // lives on while reader holds it open.
    EXPECT_NE(after.st_ino, before.st_ino);
    char old[64] = {};
    // 14 is the whole of "changed since" and its newline. The array is zeroed, so what is read
    // ends in a null byte for the comparison as a string.
    EXPECT_EQ(pread(reader, old, sizeof old, 0), 14);
    EXPECT_STREQ(old, "changed since\n");
    close(reader);
    ExpectNoTemporaries("/docs");
}

TEST_F(FilesRestoreTest, AGoneItemComesBackUnderItsOwnNameInEitherMode) {
    for (const char* mode : {"copy", "overwrite"}) {
        SCOPED_TRACE(mode);
        // The item must be gone at the start of each round: TakeSnapshots deleted it before s2,
        // and the unlink at the end of the loop does so for the second mode.
        ASSERT_NE(access((share_ + "/docs/gone.txt").c_str(), F_OK), 0);
        // No confirm is sent, not even for overwrite: nothing live would be replaced, so there is
        // nothing to confirm, and replaced is false. For the same reason copy uses the plain name,
        // without "(restored from s1)".
        const Json::Value answer = Restore(kFilesAlice, "/photos/#snapshot/s1/docs/gone.txt", mode);
        ASSERT_EQ(answer["code"], 0) << answer;
        EXPECT_EQ(answer["data"]["written"], "/photos/docs/gone.txt");
        EXPECT_EQ(answer["data"]["replaced"], false);
        ExpectAsVersion("/docs/gone.txt", "/#snapshot/s1/docs/gone.txt");
        EXPECT_EQ(ReadFile(share_ + "/docs/gone.txt"), "old\n");
        ASSERT_EQ(unlink((share_ + "/docs/gone.txt").c_str()), 0);
    }
}

// A file and a folder alice had opened to bob alone (an ACL, as Samba
// writes for a Windows client's permissions) come back with that ACL: the
// mode alone shows the ACL's mask for the group, and would open them to
// all of alice's group. So does a folder made again because it is gone.
TEST_F(FilesRestoreTest, ARestoredItemKeepsItsVersionsAcl) {
    const std::string fileAcl = OneNamedUsersAcl(kFilesBob.uid, 6);
    const std::string folderAcl = OneNamedUsersAcl(kFilesBob.uid, 7);
    AliceFolder("/docs/pair", 0700, kFilesFirstMtime);
    ASSERT_TRUE(AliceFile("/docs/pair/for-bob.txt", "for bob alone\n", kFilesFirstMtime, 0600));
    // The ACLs go on after AliceFile and AliceFolder have set the modes, because a chmod on an
    // item that has such an ACL would change the ACL's mask.
    ASSERT_TRUE(SetXattr(share_ + "/docs/pair/for-bob.txt", "system.posix_acl_access", fileAcl))
        << strerror(errno);
    ASSERT_TRUE(SetXattr(share_ + "/docs/pair", "system.posix_acl_access", folderAcl));
    ASSERT_NO_FATAL_FAILURE(Snapshot("acl"));
    const Json::Value file =
        Restore(kFilesAlice, "/photos/#snapshot/acl/docs/pair/for-bob.txt", "copy");
    ASSERT_EQ(file["code"], 0) << file;
    // The live pair is still there, so the folder is copied beside it. The snapshot is older than
    // the file copy just written into the live pair, so that copy is no part of this version.
    const Json::Value folder = Restore(kFilesAlice, "/photos/#snapshot/acl/docs/pair", "copy");
    ASSERT_EQ(folder["code"], 0) << folder;
    struct Case {
        const char* written;
        const char* version;
        const std::string& acl;
    };
    const auto expect = [&](const Case& c) {
        SCOPED_TRACE(c.written);
        ExpectAsVersion(c.written, c.version);
        EXPECT_EQ(Xattr(share_ + c.written, "system.posix_acl_access"), c.acl);
    };
    const Case cases[] = {
        {"/docs/pair/for-bob (restored from acl).txt", "/#snapshot/acl/docs/pair/for-bob.txt",
         fileAcl},
        {"/docs/pair (restored from acl)", "/#snapshot/acl/docs/pair", folderAcl},
        {"/docs/pair (restored from acl)/for-bob.txt", "/#snapshot/acl/docs/pair/for-bob.txt",
         fileAcl},
    };
    for (const Case& c : cases) expect(c);

    // With the folder gone, restoring the file makes the folder again.
    ASSERT_EQ(system(("rm -rf '" + share_ + "/docs/pair'").c_str()), 0);
    // The mode is copy, yet the file gets its plain name, since no live one is left. The one
    // folder counted is pair; docs is still there.
    const Json::Value again =
        Restore(kFilesAlice, "/photos/#snapshot/acl/docs/pair/for-bob.txt", "copy");
    ASSERT_EQ(again["code"], 0) << again;
    ASSERT_EQ(again["data"]["folders"], 1) << again;
    expect({"/docs/pair", "/#snapshot/acl/docs/pair", folderAcl});
    expect({"/docs/pair/for-bob.txt", "/#snapshot/acl/docs/pair/for-bob.txt", fileAcl});
}

// er/ is one alice may pass through but not read: its file comes back all
// the same.
TEST_F(FilesRestoreTest, FoldersThatAreGoneAreMadeAgainAsTheSnapshotHasThem) {
    AliceFolder("/docs/deep", 0750, kFilesFirstMtime);
    AliceFolder("/docs/deep/er", 0700, kFilesFirstMtime);
    ASSERT_TRUE(AliceFile("/docs/deep/er/file.txt", "deep\n", kFilesFirstMtime, 0600));
    // Mode 0300 lets the owner write in the folder and pass through it but not list it, so the
    // restore has to open file.txt by its name.
    ASSERT_EQ(chmod((share_ + "/docs/deep/er").c_str(), 0300), 0);
    // Each time is set once the folder has its content, because a new entry would move it. The two
    // differ by a day, so a restore that mixed up the folders' times would fail.
    SetMtime("/docs/deep/er", kFilesFirstMtime + kFilesDay);
    SetMtime("/docs/deep", kFilesFirstMtime + 2 * kFilesDay);
    Snapshot("s5");
    ASSERT_EQ(system(("rm -rf '" + share_ + "/docs/deep'").c_str()), 0);

    const Json::Value answer =
        Restore(kFilesAlice, "/photos/#snapshot/s5/docs/deep/er/file.txt", "copy");
    ASSERT_EQ(answer["code"], 0) << answer;
    EXPECT_EQ(answer["data"]["written"], "/photos/docs/deep/er/file.txt");
    EXPECT_EQ(answer["data"]["folders"], 2);
    // The folders' mtimes can match only if they are put back after the last entry was made in
    // them; making file.txt in er would otherwise leave the present time there.
    ExpectAsVersion("/docs/deep", "/#snapshot/s5/docs/deep");
    ExpectAsVersion("/docs/deep/er", "/#snapshot/s5/docs/deep/er");
    ExpectAsVersion("/docs/deep/er/file.txt", "/#snapshot/s5/docs/deep/er/file.txt");
}

// Adds to the tree a folder with files, a subfolder, links and a FIFO, and the snapshot s5 that
// has them all. The tests then change the live album and restore the folder from s5, as a copy or
// merged.
class FilesRestoreFolderTest : public FilesRestoreTest {
protected:
    // album/: one.txt, sub/two.txt, a link inside, a link out, a FIFO.
    void SetUp() override {
        FilesRestoreTest::SetUp();
        // The base SetUp may have skipped the test for want of a btrfs volume, or failed. Its
        // return ends that function alone, so the rest must be held back here.
        if (IsSkipped() || HasFatalFailure()) return;
        AliceFolder("/album", 0750, kFilesFirstMtime);
        ASSERT_EQ(chmod(share_.c_str(), 0777), 0);  // alice may write beside album
        ASSERT_TRUE(AliceFile("/album/one.txt", "one\n", kFilesFirstMtime, 0640));
        AliceFolder("/album/sub", 0700, kFilesFirstMtime);
        ASSERT_TRUE(AliceFile("/album/sub/two.txt", "two\n", kFilesFirstMtime + 1, 0600));
        ASSERT_EQ(symlink("one.txt", (share_ + "/album/inside").c_str()), 0);
        ASSERT_EQ(symlink("../../outside.txt", (share_ + "/album/out").c_str()), 0);
        ASSERT_EQ(mkfifo((share_ + "/album/fifo").c_str(), 0644), 0);
        // Set after album and sub are filled. Offsets of 1, 2 and 3 seconds tell two.txt, sub and
        // album apart.
        SetMtime("/album/sub", kFilesFirstMtime + 2);
        SetMtime("/album", kFilesFirstMtime + 3);
        Snapshot("s5");
    }

    void ExpectLinks(const std::string& folder) {
        char target[64] = {};
        // readlink does not end its result with a null byte; the zeroed array, filled to at most
        // one byte short of its size, does. 7 and 17 are the lengths of the two targets, which
        // must come back as they were written, not resolved.
        ASSERT_EQ(readlink((share_ + folder + "/inside").c_str(), target, sizeof target - 1), 7);
        EXPECT_STREQ(target, "one.txt");
        char out[64] = {};
        ASSERT_EQ(readlink((share_ + folder + "/out").c_str(), out, sizeof out - 1), 17);
        EXPECT_STREQ(out, "../../outside.txt");
    }
};

TEST_F(FilesRestoreFolderTest, ACopyIsANewFolderWithEverythingButWhatHoldsNoData) {
    // With sub gone from the live album, the copy can have it from the snapshot alone.
    ASSERT_EQ(system(("rm -rf '" + share_ + "/album/sub'").c_str()), 0);
    const Json::Value answer = Restore(kFilesAlice, "/photos/#snapshot/s5/album", "copy");
    ASSERT_EQ(answer["code"], 0) << answer;
    EXPECT_EQ(answer["data"]["written"], "/photos/album (restored from s5)");
    EXPECT_EQ(answer["data"]["files"], 4);  // one.txt, two.txt and the two links
    EXPECT_EQ(answer["data"]["folders"], 2);
    const std::string copy = "/album (restored from s5)";
    EXPECT_EQ(Entries(share_ + copy),
              (std::vector<std::string>{"inside", "one.txt", "out", "sub"}));
    ExpectAsVersion(copy, "/#snapshot/s5/album");
    ExpectAsVersion(copy + "/one.txt", "/#snapshot/s5/album/one.txt");
    ExpectAsVersion(copy + "/sub", "/#snapshot/s5/album/sub");
    ExpectAsVersion(copy + "/sub/two.txt", "/#snapshot/s5/album/sub/two.txt");
    ExpectLinks(copy);
    ExpectNoTemporaries(copy);
}

TEST_F(FilesRestoreFolderTest, OverwriteMergesIntoTheLiveFolderDeletingNothing) {
    // Four differences from s5: one.txt has other bytes, live-only.txt is new, and sub and inside
    // are gone. The merge must put back the first and the last two and leave the new file alone.
    ASSERT_TRUE(AliceFile("/album/one.txt", "one changed\n", kFilesFirstMtime + kFilesDay, 0600));
    ASSERT_TRUE(AliceFile("/album/live-only.txt", "mine\n", kFilesFirstMtime, 0600));
    ASSERT_EQ(system(("rm -rf '" + share_ + "/album/sub'").c_str()), 0);
    ASSERT_EQ(unlink((share_ + "/album/inside").c_str()), 0);

    const Json::Value unconfirmed = Restore(kFilesAlice, "/photos/#snapshot/s5/album", "overwrite");
    EXPECT_EQ(unconfirmed["code"], 2010) << unconfirmed;
    // Shown is called after the changes, which moved the mtime of album. One confirmation of the
    // folder covers what is replaced inside it.
    const Json::Value answer =
        Restore(kFilesAlice, "/photos/#snapshot/s5/album", "overwrite", Shown("/album"));
    ASSERT_EQ(answer["code"], 0) << answer;
    EXPECT_EQ(answer["data"]["written"], "/photos/album");
    EXPECT_EQ(answer["data"]["replaced"], true);
    EXPECT_EQ(answer["data"]["files"], 4);
    EXPECT_EQ(answer["data"]["folders"], 1);  // sub, made again
    EXPECT_EQ(
        Entries(share_ + "/album"),
        (std::vector<std::string>{"fifo", "inside", "live-only.txt", "one.txt", "out", "sub"}));
    EXPECT_EQ(ReadFile(share_ + "/album/live-only.txt"), "mine\n");
    ExpectAsVersion("/album/one.txt", "/#snapshot/s5/album/one.txt");
    ExpectAsVersion("/album/sub", "/#snapshot/s5/album/sub");
    ExpectAsVersion("/album/sub/two.txt", "/#snapshot/s5/album/sub/two.txt");
    ExpectLinks("/album");
    ExpectNoTemporaries("/album");
}

TEST_F(FilesRestoreFolderTest, AMergeNeitherReplacesNorMergesWhatIsOfAnotherType) {
    ASSERT_EQ(system(("rm -rf '" + share_ + "/album/sub'").c_str()), 0);
    ASSERT_TRUE(AliceFile("/album/sub", "a file now\n", kFilesFirstMtime, 0600));
    const Json::Value answer =
        Restore(kFilesAlice, "/photos/#snapshot/s5/album", "overwrite", Shown("/album"));
    // The confirmation for album is right, so the refusal comes from sub, a folder in s5 and a
    // file in the live album.
    EXPECT_EQ(answer["code"], 2009) << answer;
    EXPECT_EQ(ReadFile(share_ + "/album/sub"), "a file now\n");
}

TEST_F(FilesRestoreTest, RefusedWithoutTheRightOrOutsideASnapshot) {
    struct Case {
        const FilesUser* user;
        std::string path;
        std::string mode;
        int code;
    };
    const Case cases[] = {
        {&kFilesBob, "/photos/#snapshot/s1/docs/a.txt", "copy", 2003},  // read-only access
        {&kFilesCarol, "/photos/#snapshot/s1/docs/a.txt", "copy", 2002},
        {&kFilesAlice, "/photos/docs/a.txt", "copy", 2001},    // not a version
        {&kFilesAlice, "/photos/#snapshot/s1", "copy", 2001},  // the whole share
        {&kFilesAlice, "/photos/#snapshot/s1/docs/a.txt", "move", 2001},
        {&kFilesAlice, "/photos/#snapshot/s1/docs/a.txt", "", 2001},
        {&kFilesAlice, "/photos/#snapshot/s3-hidden/docs/a.txt", "copy", 2005},
        {&kFilesAlice, "/photos/#snapshot/s1/docs/nosuch", "copy", 2006},
        // The share's root is root's, 0755: alice may not write there.
        {&kFilesAlice, "/photos/#snapshot/s1/inside", "copy", 2007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user->name) + " " + c.path + " " + c.mode);
        Json::Value params = Path(c.path);
        if (!c.mode.empty()) params["mode"] = c.mode;
        const Json::Value answer = Call(*c.user, "restore", params);
        EXPECT_EQ(answer["code"], c.code) << answer;
        EXPECT_TRUE(answer["data"]["message"].isString()) << answer;
    }
    // The refused requests left no trace: docs has just its live file and the share the names it
    // had from the start, with no copy and no temporary. #snapshot is on the disk here, though
    // list does not show it.
    EXPECT_EQ(Entries(share_ + "/docs"), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(Entries(share_), (std::vector<std::string>{"#snapshot", "absolute", "docs", "escape",
                                                         "inside", "private"}));
}

TEST_F(FilesRestoreTest, NeitherSideIsReachedThroughALinkThatLeadsOut) {
    // From docs in s5, two levels up is already above the top of the snapshot, so the path leaves
    // it there.
    ASSERT_EQ(symlink("../..", (share_ + "/docs/up").c_str()), 0);
    Snapshot("s5");
    const Json::Value read =
        Restore(kFilesAlice, "/photos/#snapshot/s5/docs/up/outside.txt", "copy");
    EXPECT_EQ(read["code"], 2008) << read;

    // The live folder swapped for a link to one alice may write in.
    const std::string elsewhere = root_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
    // docs is kept under another name and a link takes its place. s1 still has docs as a real
    // folder, so the refusal concerns the side that is written, not the version that is read.
    ASSERT_EQ(rename((share_ + "/docs").c_str(), (share_ + "/docs-moved").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (share_ + "/docs").c_str()), 0);
    for (const char* mode : {"copy", "overwrite"}) {
        const Json::Value written = Restore(kFilesAlice, "/photos/#snapshot/s1/docs/a.txt", mode);
        EXPECT_EQ(written["code"], 2008) << mode << " " << written;
    }
    EXPECT_TRUE(Entries(elsewhere).empty());
}

// Whether the file's data is all in extents that another file shares, and
// how many extents it has.
bool AllExtentsShared(const std::string& path, size_t& extents) {
    // When the file cannot be opened, extents is left as it was; after a failed ioctl it is 0.
    // Both give false.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr size_t kMax = 64;
    // FIEMAP wants its header and the array of extents in one piece of memory. The vector is
    // zeroed, so fm_start is 0 and the map begins at the first byte.
    std::vector<char> buffer(sizeof(fiemap) + kMax * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    // Has pending data written out first, since an extent not yet allocated on the disk would have
    // no sharing to report.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    // At most 64 extents come back; those of a file with more are not looked at beyond that.
    map->fm_extent_count = kMax;
    const bool mapped = ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    close(fd);
    extents = mapped ? map->fm_mapped_extents : 0;
    // No extents means false, so an empty file does not pass as shared.
    bool shared = extents > 0;
    for (size_t i = 0; i < extents; ++i) {
        shared = shared && (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
    }
    return shared;
}

TEST_F(FilesRestoreTest, OnBtrfsARestoredFileSharesTheSnapshotsBlocks) {
    std::string data;
    // Appends lines until the text is at least 1 MiB (1 << 20 bytes), far more than btrfs would
    // keep inline in its metadata, where there are no blocks to share.
    for (int i = 0; data.size() < (1u << 20); ++i) data += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(AliceFile("/docs/big.txt", data, kFilesFirstMtime, 0644));
    // Until it is written again, the live file shares its blocks with s5. Without that second
    // write, an overwrite that did nothing would pass the check in the loop below.
    Snapshot("s5");
    // The check tells a copy from a clone: bytes written anew share nothing.
    ASSERT_TRUE(AliceFile("/docs/big.txt", data, kFilesFirstMtime, 0644));
    size_t extents = 0;
    EXPECT_FALSE(AllExtentsShared(share_ + "/docs/big.txt", extents));
    EXPECT_GT(extents, 0u);

    // copy goes first and leaves the live file as it is, so the second round still has unshared
    // bytes to replace.
    for (const char* mode : {"copy", "overwrite"}) {
        SCOPED_TRACE(mode);
        const Json::Value answer =
            Restore(kFilesAlice, "/photos/#snapshot/s5/docs/big.txt", mode, Shown("/docs/big.txt"));
        ASSERT_EQ(answer["code"], 0) << answer;
        const std::string written = answer["data"]["written"].asString().substr(strlen("/photos"));
        EXPECT_EQ(ReadFile(share_ + written), data);
        EXPECT_TRUE(AllExtentsShared(share_ + written, extents)) << written;
        EXPECT_GT(extents, 0u);
    }
}

// A "directory" share in a scratch folder of the machine's own file
// system (ext4 here, which cannot clone): the bytes are copied instead,
// and the copy keeps all that a clone does.
TEST(FilesRestoreCopyTest, WhereNoCloneCanBeMadeTheBytesAreCopied) {
    // A plain TEST without the btrfs fixture, so the config, the tree and the request are set up
    // by hand here.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run requests as alice";
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string share = dir / "flat";
    const std::string config = dir / "orva.json";
    Json::Value settings;
    settings["state_dir"] = dir / "state";
    settings["modules_dir"] = MODULE_DIR;
    settings["users"][0]["name"] = kFilesAlice.name;
    settings["users"][0]["uid"] = kFilesAlice.uid;
    settings["users"][0]["gid"] = kFilesAlice.gid;
    settings["shares"][0]["name"] = "flat";
    settings["shares"][0]["path"] = share;
    settings["shares"][0]["snapshots"] = "directory";
    settings["shares"][0]["snapshot_browsing"] = true;
    settings["shares"][0]["acl"][0]["user"] = kFilesAlice.name;
    settings["shares"][0]["acl"][0]["access"] = "rw";
    ASSERT_TRUE(WriteFile(config, Compact(settings)));
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    // alice owns the share itself: the overwrite puts a file in its top folder, which she must be
    // allowed to write in.
    ASSERT_EQ(chown(share.c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
    std::string data;
    for (int i = 0; data.size() < 300000; ++i) data += "row " + std::to_string(i) + "\n";
    const std::string file = share + "/table.txt";
    // A copy that kept whole seconds alone would lose these 5 nanoseconds and fail the tv_nsec
    // check at the end.
    const struct timespec times[2] = {{kFilesFirstMtime, 5}, {kFilesFirstMtime, 5}};
    ASSERT_TRUE(WriteFile(file, data));
    ASSERT_EQ(chown(file.c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    // Comes after the write, which would set the time to the present.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const CommandResult created =
        RunOrva({"snapshot", "create", "flat", "--config", config, "--name", "d1"});
    ASSERT_EQ(created.status, 0) << created.err;
    // From here on the live file differs from d1 in size, bytes and time, so the data found at the
    // end can only come from the snapshot.
    ASSERT_TRUE(WriteFile(file, "changed\n"));

    struct stat live {};
    ASSERT_EQ(stat(file.c_str(), &live), 0);
    Json::Value params;
    params["path"] = "/flat/#snapshot/d1/table.txt";
    params["mode"] = "overwrite";
    params["confirm"]["size"] = static_cast<Json::Int64>(live.st_size);
    params["confirm"]["mtime"] = static_cast<Json::Int64>(live.st_mtim.tv_sec);
    const CommandResult call = RunOrva({"call", "--config", config, "--user", kFilesAlice.name,
                                        "ORVA.Files", "1", "restore", Compact(params)});
    ASSERT_EQ(call.status, 0) << call.err;
    const Json::Value answer = ParseJson(call.out);
    ASSERT_EQ(answer["code"], 0) << answer;
    EXPECT_EQ(ReadFile(file), data);
    struct stat restored {};
    ASSERT_EQ(stat(file.c_str(), &restored), 0);
    // 07777 takes off the type bits, leaving the permissions to compare with the 0640 set before
    // the snapshot.
    EXPECT_EQ(restored.st_mode & 07777, 0640u);
    EXPECT_EQ(restored.st_mtim.tv_sec, kFilesFirstMtime);
    EXPECT_EQ(restored.st_mtim.tv_nsec, 5);
    EXPECT_EQ(restored.st_uid, kFilesAlice.uid);
}

}  // namespace
}  // namespace orva::testing
