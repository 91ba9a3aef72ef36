// Taking, listing, describing and removing snapshots as `orva snapshot`
// does, on a real btrfs volume and on a `directory` share.
#include "snapshots/snapshot_admin.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <orva/share.h>

#include "btrfs_volume.h"
#include "posix_acl.h"
#include "scratch.h"

namespace orva {
namespace {

using orva::testing::AclValue;
using orva::testing::BtrfsVolume;
using orva::testing::kAclGroupObj;
using orva::testing::kAclNoId;
using orva::testing::kAclOther;
using orva::testing::kAclUserObj;
using orva::testing::OneNamedUsersAcl;
using orva::testing::ScratchDir;
using orva::testing::SetXattr;
using orva::testing::Xattr;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Whether `text` has the shape of `pattern`, where '9' stands for any digit.
bool HasShape(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

std::vector<std::string> Names(const std::vector<SnapshotInfo>& snapshots) {
    std::vector<std::string> names;
    for (const SnapshotInfo& snapshot : snapshots) names.push_back(snapshot.name);
    return names;
}

class SnapshotAdminTest : public ::testing::Test {
protected:
    void UseShare(const std::string& root, SnapshotBackend backend) {
        config_.stateDir = temp_.path() + "/state";
        config_.shares = {{"photos", root, backend, true, {}, {}}};
        share_ = config_.shares.front();
    }

    std::vector<SnapshotInfo> List() {
        std::vector<SnapshotInfo> snapshots;
        std::string error;
        EXPECT_TRUE(ListSnapshots(config_, share_, snapshots, error)) << error;
        return snapshots;
    }

    std::string Create(const std::string& name, const SnapshotAttributes& attributes = {}) {
        std::string created;
        std::string error;
        EXPECT_TRUE(CreateSnapshot(config_, share_, name, attributes, created, error)) << error;
        return created;
    }

    std::string SnapshotPath(const std::string& name) const {
        return share_.path + "/#snapshot/" + name;
    }

    ScratchDir temp_;
    Config config_;
    ShareEntry share_;
};

// A user of the share, who may write its root (root's and sticky, as a
// team's share is) and wants to forge the versions others restore from.
constexpr uid_t kHostile = 5001;

// Runs `act` in a child that is the hostile user for good; whether it
// returned true there.
bool AsHostileUser(const std::function<bool()>& act) {
    const pid_t child = fork();
    if (child == 0) {
        const gid_t groups[] = {kHostile};
        if (setgroups(1, groups) != 0 || setresgid(kHostile, kHostile, kHostile) != 0 ||
            setresuid(kHostile, kHostile, kHostile) != 0) {
            _exit(2);
        }
        _exit(act() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Root writes no snapshot into a "#snapshot" that is not root's alone,
// however it came to be there, and says how to mend it; a missing one it
// makes root's, 0755 whatever the umask. Both backends alike.
void ExpectOnlyRootsSnapshotDirIsWritten(const Config& config, const ShareEntry& share) {
    const std::string dir = share.path + "/#snapshot";
    ASSERT_EQ(chmod(share.path.c_str(), 01777), 0);
    struct Case {
        const char* what;
        std::function<bool()> make;  // as root, unless it says so
        const char* told;            // a part of the refusal
    } const cases[] = {
        {"made by the user before the first snapshot",
         [&] { return AsHostileUser([&] { return mkdir(dir.c_str(), 0755) == 0; }); },
         "chown root: "},
        {"root's, but others may write it",
         [&] { return mkdir(dir.c_str(), 0755) == 0 && chmod(dir.c_str(), 0777) == 0; },
         "may be written by others than root"},
        {"a link the user made to a folder of root's",
         [&] { return AsHostileUser([&] { return symlink("/usr", dir.c_str()) == 0; }); },
         "is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make());
        std::string created;
        std::string error;
        EXPECT_FALSE(CreateSnapshot(config, share, "forged", {}, created, error));
        EXPECT_NE(error.find(c.told), std::string::npos) << error;
        EXPECT_NE(error.find(dir), std::string::npos) << error;
        struct stat st;
        EXPECT_NE(fstatat(AT_FDCWD, (dir + "/forged").c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        ASSERT_TRUE(std::filesystem::remove(dir));
    }

    // Missing: made root's and 0755 even under a umask that would hide it.
    const mode_t umaskBefore = umask(077);
    std::string created;
    std::string error;
    EXPECT_TRUE(CreateSnapshot(config, share, "first", {}, created, error)) << error;
    umask(umaskBefore);
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Made writable to others since: not even a removal is written there.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_FALSE(DeleteSnapshot(config, share, "first", error));
    EXPECT_NE(error.find("chmod 755 " + dir), std::string::npos) << error;
    EXPECT_TRUE(Exists(dir + "/first"));
    // Mended as told, both work again.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_TRUE(DeleteSnapshot(config, share, "first", error)) << error;
    EXPECT_TRUE(CreateSnapshot(config, share, "second", {}, created, error)) << error;
}

class BtrfsSnapshotAdminTest : public SnapshotAdminTest {
protected:
    void SetUp() override {
        ORVA_MAKE_BTRFS_OR_SKIP(volume_);
        const std::string root = volume_->root() + "/photos";
        std::string error;
        ASSERT_TRUE(BtrfsVolume::CreateSubvolume(root, error)) << error;
        UseShare(root, SnapshotBackend::Btrfs);
        WriteFile(root + "/a.txt", "one");
    }

    std::unique_ptr<BtrfsVolume> volume_;
};

TEST_F(BtrfsSnapshotAdminTest, CreateListSetDelete) {
    EXPECT_EQ(Create("first", {"before the change", false, "ignored"}), "first");
    struct stat st;
    ASSERT_EQ(stat((share_.path + "/#snapshot").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(ORVABtrfsIsSubVol(SnapshotPath("first").c_str()), 1);
    EXPECT_EQ(ReadFile(SnapshotPath("first") + "/a.txt"), "one");
    // Read-only: nothing can be written into it.
    EXPECT_EQ(open((SnapshotPath("first") + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EROFS);

    WriteFile(share_.path + "/a.txt", "two");
    const std::string generated = Create("", {"", true, ""});
    EXPECT_TRUE(HasShape(generated, "9999-99-99_99.99.99")) << generated;
    EXPECT_EQ(ReadFile(SnapshotPath(generated) + "/a.txt"), "two");
    EXPECT_EQ(ReadFile(SnapshotPath("first") + "/a.txt"), "one");

    std::vector<SnapshotInfo> snapshots = List();
    ASSERT_EQ(Names(snapshots), (std::vector<std::string>{generated, "first"}));
    EXPECT_TRUE(snapshots[0].attributes.hide);
    EXPECT_EQ(snapshots[1].attributes.desc, "before the change");
    EXPECT_FALSE(snapshots[1].attributes.hide);
    EXPECT_TRUE(HasShape(snapshots[1].attributes.created, "9999-99-99T99:99:99Z"))
        << snapshots[1].attributes.created;

    std::string error;
    ASSERT_TRUE(
        SetSnapshotAttributes(config_, share_, "first", std::string("new desc"), true, error))
        << error;
    ASSERT_TRUE(SetSnapshotAttributes(config_, share_, generated, std::nullopt, false, error))
        << error;
    snapshots = List();
    EXPECT_EQ(snapshots[1].attributes.desc, "new desc");
    EXPECT_TRUE(snapshots[1].attributes.hide);
    EXPECT_FALSE(snapshots[0].attributes.hide);
    EXPECT_EQ(snapshots[0].attributes.desc, "");

    ASSERT_TRUE(DeleteSnapshot(config_, share_, "first", error)) << error;
    EXPECT_FALSE(Exists(SnapshotPath("first")));
    EXPECT_EQ(Names(List()), std::vector<std::string>{generated});
    EXPECT_EQ(ReadFile(config_.stateDir + "/snapshots/photos.json").find("\"first\""),
              std::string::npos)
        << "its attributes stayed";
}

TEST_F(BtrfsSnapshotAdminTest, RefusesBadNamesAndUnknownSnapshots) {
    Create("taken");
    for (const char* name : {"taken", ".", "..", "a/b", "../x"}) {
        std::string created;
        std::string error;
        EXPECT_FALSE(CreateSnapshot(config_, share_, name, {}, created, error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
    std::string error;
    EXPECT_FALSE(
        SetSnapshotAttributes(config_, share_, "missing", std::string("d"), std::nullopt, error));
    EXPECT_FALSE(DeleteSnapshot(config_, share_, "missing", error));
    // A plain directory in "#snapshot" is no snapshot of a btrfs share.
    ASSERT_EQ(mkdir(SnapshotPath("plain").c_str(), 0755), 0);
    EXPECT_FALSE(DeleteSnapshot(config_, share_, "plain", error));
    EXPECT_TRUE(Exists(SnapshotPath("plain")));
    EXPECT_EQ(Names(List()), std::vector<std::string>{"taken"});
}

// Whether the file's first extent is shared with another file: a reflink.
bool SharesItsBlocks(const std::string& path) {
    alignas(struct fiemap) char request[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
    auto* map = reinterpret_cast<struct fiemap*>(request);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool mapped = fd >= 0 && ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    if (fd >= 0) close(fd);
    return mapped && map->fm_mapped_extents == 1 &&
           (map->fm_extents[0].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
}

TEST_F(BtrfsSnapshotAdminTest, DirectoryShareOnBtrfsIsReflinked) {
    const std::string root = volume_->root() + "/copies";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    UseShare(root, SnapshotBackend::Directory);
    const std::string content(1 << 20, 'r');
    WriteFile(root + "/big.bin", content);
    Create("s");
    EXPECT_EQ(ReadFile(SnapshotPath("s") + "/big.bin"), content);
    EXPECT_TRUE(SharesItsBlocks(SnapshotPath("s") + "/big.bin"));
}

TEST_F(BtrfsSnapshotAdminTest, ShareRootMustBeASubvolume) {
    const std::string plain = volume_->root() + "/plain";
    ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
    UseShare(plain, SnapshotBackend::Btrfs);
    std::string created;
    std::string error;
    EXPECT_FALSE(CreateSnapshot(config_, share_, "s", {}, created, error));
    EXPECT_NE(error.find("not the root of a btrfs subvolume"), std::string::npos) << error;
    EXPECT_FALSE(Exists(SnapshotPath("s")));
}

class DirectorySnapshotAdminTest : public SnapshotAdminTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        root_ = temp_.path() + "/photos";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        UseShare(root_, SnapshotBackend::Directory);
    }

    std::string root_;
};

// The tree of a share, as far as a snapshot must keep it.
struct Entry {
    std::string path;  // below the share root
    mode_t mode;
    uid_t uid;
    gid_t gid;
    struct timespec mtime;
    std::string content;  // a file's bytes, a link's target
};

std::vector<Entry> Tree(const std::string& root) {
    std::vector<Entry> entries;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = item.path().string();
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        std::string content;
        if (S_ISREG(st.st_mode)) content = ReadFile(path);
        if (S_ISLNK(st.st_mode)) content = std::filesystem::read_symlink(path).string();
        entries.push_back(
            {path.substr(root.size()), st.st_mode, st.st_uid, st.st_gid, st.st_mtim, content});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return entries;
}

void ExpectSameTree(const std::vector<Entry>& copy, const std::vector<Entry>& original) {
    ASSERT_EQ(copy.size(), original.size());
    for (size_t i = 0; i < copy.size(); ++i) {
        SCOPED_TRACE(original[i].path);
        EXPECT_EQ(copy[i].path, original[i].path);
        EXPECT_EQ(copy[i].mode, original[i].mode);
        EXPECT_EQ(copy[i].uid, original[i].uid);
        EXPECT_EQ(copy[i].gid, original[i].gid);
        EXPECT_EQ(copy[i].mtime.tv_sec, original[i].mtime.tv_sec);
        EXPECT_EQ(copy[i].mtime.tv_nsec, original[i].mtime.tv_nsec);
        EXPECT_EQ(copy[i].content, original[i].content);
    }
}

void SetMtime(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(DirectorySnapshotAdminTest, CopiesTheTreeButNotItsSnapshots) {
    WriteFile(root_ + "/a.txt", "one");
    ASSERT_EQ(chmod((root_ + "/a.txt").c_str(), 0640), 0);
    ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0750), 0);
    WriteFile(root_ + "/dir/big.bin", std::string(200000, 'b'));
    ASSERT_EQ(mkdir((root_ + "/dir/readonly").c_str(), 0755), 0);
    WriteFile(root_ + "/dir/readonly/kept.txt", "kept");
    ASSERT_EQ(chmod((root_ + "/dir/readonly").c_str(), 0555), 0);
    ASSERT_EQ(symlink("a.txt", (root_ + "/link").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere/at/all", (root_ + "/dangling").c_str()), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(lchown((root_ + "/a.txt").c_str(), 1234, 5678), 0);
        ASSERT_EQ(lchown((root_ + "/link").c_str(), 1234, 5678), 0);
    }
    SetMtime(root_ + "/a.txt", 1000000000);
    SetMtime(root_ + "/link", 1100000000);
    SetMtime(root_ + "/dir/big.bin", 1200000000);
    SetMtime(root_ + "/dir", 1300000000);
    const std::vector<Entry> original = Tree(root_);

    Create("s1", {"first", false, ""});
    ExpectSameTree(Tree(SnapshotPath("s1")), original);
    struct stat rootStat;
    struct stat copyStat;
    ASSERT_EQ(stat(root_.c_str(), &rootStat), 0);
    ASSERT_EQ(stat(SnapshotPath("s1").c_str(), &copyStat), 0);
    EXPECT_EQ(copyStat.st_mode, rootStat.st_mode);
    EXPECT_EQ(copyStat.st_mtim.tv_sec, rootStat.st_mtim.tv_sec);

    // The second snapshot holds neither "#snapshot" nor the first one.
    WriteFile(root_ + "/a.txt", "two");
    Create("s2");
    EXPECT_FALSE(Exists(SnapshotPath("s2") + "/#snapshot"));
    EXPECT_EQ(ReadFile(SnapshotPath("s2") + "/a.txt"), "two");
    EXPECT_EQ(ReadFile(SnapshotPath("s1") + "/a.txt"), "one");
}

TEST_F(DirectorySnapshotAdminTest, ListSetDelete) {
    WriteFile(root_ + "/a.txt", "one");
    Create("b", {"bee", true, ""});
    Create("a");
    ASSERT_EQ(mkdir((root_ + "/#snapshot/.hidden-dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a", (root_ + "/#snapshot/link").c_str()), 0);
    std::vector<SnapshotInfo> snapshots = List();
    EXPECT_EQ(Names(snapshots), (std::vector<std::string>{".hidden-dir", "a", "b"}));
    EXPECT_TRUE(snapshots[2].attributes.hide);
    EXPECT_EQ(snapshots[2].attributes.desc, "bee");

    std::string error;
    ASSERT_TRUE(SetSnapshotAttributes(config_, share_, "a", std::string("ay"), std::nullopt, error))
        << error;
    EXPECT_EQ(List()[1].attributes.desc, "ay");
    EXPECT_FALSE(
        SetSnapshotAttributes(config_, share_, "link", std::string("x"), std::nullopt, error));

    ASSERT_EQ(chmod((SnapshotPath("b")).c_str(), 0555), 0);
    ASSERT_TRUE(DeleteSnapshot(config_, share_, "b", error)) << error;
    EXPECT_FALSE(Exists(SnapshotPath("b")));
    EXPECT_FALSE(DeleteSnapshot(config_, share_, "link", error));
    EXPECT_TRUE(Exists(SnapshotPath("link")));
    EXPECT_TRUE(Exists(SnapshotPath("a") + "/a.txt")) << "the link was followed";
    EXPECT_EQ(Names(List()), (std::vector<std::string>{".hidden-dir", "a"}));
}

// Runs `body` in a child that must end within `seconds`: a call that
// hangs fails the test instead of holding it.
::testing::AssertionResult EndsInTime(const std::function<bool()>& body, unsigned seconds) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(seconds);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return ::testing::AssertionFailure() << "no child";
    }
    if (WIFSIGNALED(status)) {
        return ::testing::AssertionFailure() << "still running after " << seconds << " s";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return ::testing::AssertionFailure() << "failed";
    }
    return ::testing::AssertionSuccess();
}

// Five commands at once, each changing its own snapshot twenty times: no
// change is lost to another's read-modify-write of the store.
TEST_F(DirectorySnapshotAdminTest, ConcurrentSetsLoseNoUpdate) {
    constexpr int kWriters = 5;
    for (int i = 0; i < kWriters; ++i) Create("s" + std::to_string(i));
    std::vector<pid_t> writers;
    for (int i = 0; i < kWriters; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            for (int round = 0; round < 20; ++round) {
                std::string error;
                if (!SetSnapshotAttributes(config_, share_, "s" + std::to_string(i),
                                           "desc " + std::to_string(round), round % 2 == 0,
                                           error)) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        writers.push_back(child);
    }
    for (const pid_t child : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const SnapshotInfo& snapshot : List()) {
        SCOPED_TRACE(snapshot.name);
        EXPECT_EQ(snapshot.attributes.desc, "desc 19");
        EXPECT_FALSE(snapshot.attributes.hide);
    }
}

// The ACLs a share's owners set (as Samba does for a Windows client's
// permissions) stay on the copy: a file's mode bits for its group are then
// the ACL's mask, so a copy without its ACL gave the owning group what only
// the named user might do.
TEST_F(DirectorySnapshotAdminTest, ACopyKeepsItsOriginalsAcls) {
    const std::string fileAcl = OneNamedUsersAcl(65534, 6);
    const std::string folderAcl = OneNamedUsersAcl(65534, 7);
    // user::rwx group::--- other::---, for what is made below the folder
    const std::string folderDefault = AclValue(
        {{kAclUserObj, 7, kAclNoId}, {kAclGroupObj, 0, kAclNoId}, {kAclOther, 0, kAclNoId}});
    const std::string file = root_ + "/private.txt";
    const std::string folder = root_ + "/private";
    WriteFile(file, "for one named user");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(SetXattr(file, "system.posix_acl_access", fileAcl)) << strerror(errno);
    ASSERT_TRUE(SetXattr(folder, "system.posix_acl_access", folderAcl));
    ASSERT_TRUE(SetXattr(folder, "system.posix_acl_default", folderDefault));
    const std::vector<Entry> original = Tree(root_);

    Create("s");
    ExpectSameTree(Tree(SnapshotPath("s")), original);
    const struct {
        std::string path;
        const char* name;
        std::string value;
    } kept[] = {
        {"/private.txt", "system.posix_acl_access", fileAcl},
        {"/private", "system.posix_acl_access", folderAcl},
        {"/private", "system.posix_acl_default", folderDefault},
    };
    for (const auto& acl : kept) {
        SCOPED_TRACE(acl.path + " " + acl.name);
        ASSERT_EQ(Xattr(root_ + acl.path, acl.name), acl.value);
        EXPECT_EQ(Xattr(SnapshotPath("s") + acl.path, acl.name), acl.value);
    }
}

// Makes `levels` folders, each in the one before, below `root`, the first
// named `top`: as a share's user can, one open folder at a time.
void MakeDeepTree(const std::string& root, const std::string& top, int levels) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < levels; ++level) {
        const char* name = level == 0 ? top.c_str() : "d";
        ASSERT_EQ(mkdirat(fd, name, 0755), 0);
        const int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
}

// A share's user nests folders as deep as they like. The copy goes 256
// levels below the share root; a deeper tree fails it with words that name
// the folder, where it ran root out of descriptors (and, with more of
// them, out of stack). The daemon's usual 1024 descriptors are in force.
TEST_F(DirectorySnapshotAdminTest, AFolderTreeTooDeepFailsTheCopyWithItsName) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    struct rlimit usual = limit;
    usual.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
    const std::shared_ptr<void> restore(nullptr,
                                        [&limit](void*) { setrlimit(RLIMIT_NOFILE, &limit); });

    MakeDeepTree(root_, "deepest kept", 256);
    Create("kept");
    std::string deepest = SnapshotPath("kept") + "/deepest kept";
    for (int level = 1; level < 256; ++level) deepest += "/d";
    EXPECT_TRUE(std::filesystem::is_directory(deepest));

    MakeDeepTree(root_, "too deep", 1000);
    std::string created;
    std::string error;
    EXPECT_FALSE(CreateSnapshot(config_, share_, "refused", {}, created, error));
    EXPECT_NE(error.find("\"too deep\" holds folders nested more than 256 deep"), std::string::npos)
        << error;
    EXPECT_EQ(Names(List()), std::vector<std::string>{"kept"});
    std::vector<std::string> left;
    for (const auto& item : std::filesystem::directory_iterator(share_.path + "/#snapshot")) {
        left.push_back(item.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"kept"});
}

// A share's user makes a sparse file far larger than the disk in a moment
// (ftruncate, or a few bytes written at a far offset): root's copy keeps
// its holes, so that no snapshot writes its zeros out, and keeps every
// byte that is there. A GiB stands for the petabyte here.
TEST_F(DirectorySnapshotAdminTest, ASparseFileIsCopiedWithItsHoles) {
    constexpr off_t kSize = off_t{1} << 30;
    const std::string file = root_ + "/sparse.img";
    {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(pwrite(fd, "middle", 6, kSize / 2), 6);
        ASSERT_EQ(ftruncate(fd, kSize), 0);  // ends in a hole
        close(fd);
    }
    Create("s");
    const std::string copy = SnapshotPath("s") + "/sparse.img";
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_LT(st.st_blocks * 512, off_t{1} << 20) << "the holes were written out";
    const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char bytes[8] = {};
    EXPECT_EQ(pread(fd, bytes, 4, 0), 4);
    EXPECT_EQ(std::string(bytes, 4), "head");
    EXPECT_EQ(pread(fd, bytes, 8, kSize / 2 - 1), 8);
    EXPECT_EQ(std::string(bytes, 8), std::string("\0middle\0", 8));
    EXPECT_EQ(pread(fd, bytes, 1, kSize - 1), 1);
    EXPECT_EQ(bytes[0], '\0');
    close(fd);
}

// A share's user swaps a FIFO in and out of a file's place as fast as it
// can while root takes snapshots: no snapshot waits for a writer that never
// comes, and none holds the FIFO.
TEST_F(DirectorySnapshotAdminTest, AFifoSwappedInNeverHoldsASnapshot) {
    const std::string file = root_ + "/a.txt";
    const std::string fifo = root_ + "/.fifo";
    const std::string spare = root_ + "/.spare";
    WriteFile(spare, "content");
    const pid_t swapper = fork();
    if (swapper == 0) {
        alarm(30);
        for (;;) {
            mkfifo(fifo.c_str(), 0644);
            rename(fifo.c_str(), file.c_str());
            link(spare.c_str(), fifo.c_str());
            rename(fifo.c_str(), file.c_str());
        }
    }
    for (int i = 0; i < 10; ++i) {
        const std::string name = "s" + std::to_string(i);
        EXPECT_TRUE(EndsInTime(
            [&] {
                std::string created;
                std::string error;
                return CreateSnapshot(config_, share_, name, {}, created, error);
            },
            10))
            << name;
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    for (const SnapshotInfo& snapshot : List()) {
        struct stat st;
        if (lstat((SnapshotPath(snapshot.name) + "/a.txt").c_str(), &st) == 0) {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << snapshot.name;
        }
    }
}

// A copy killed half-way is never listed, and the same name can be taken
// again afterwards.
TEST_F(DirectorySnapshotAdminTest, ACopyKilledHalfWayIsNeverListed) {
    ASSERT_EQ(mkdir((root_ + "/many").c_str(), 0755), 0);
    for (int i = 0; i < 3000; ++i) WriteFile(root_ + "/many/f" + std::to_string(i), "x");
    for (const int delayMs : {5, 20, 60}) {
        SCOPED_TRACE(delayMs);
        const pid_t child = fork();
        if (child == 0) {
            std::string created;
            std::string error;
            _exit(CreateSnapshot(config_, share_, "cut", {}, created, error) ? 0 : 1);
        }
        usleep(static_cast<useconds_t>(delayMs) * 1000);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        const std::vector<std::string> listed = Names(List());
        if (!listed.empty()) {
            // It ended before the kill: then it is whole.
            ASSERT_EQ(listed, std::vector<std::string>{"cut"});
            size_t files = 0;
            for (const auto& entry :
                 std::filesystem::directory_iterator(SnapshotPath("cut") + "/many")) {
                (void)entry;
                ++files;
            }
            EXPECT_EQ(files, 3000u);
            std::string error;
            ASSERT_TRUE(DeleteSnapshot(config_, share_, "cut", error)) << error;
        }
    }
    EXPECT_EQ(Create("cut"), "cut");
    EXPECT_EQ(Names(List()), std::vector<std::string>{"cut"});
}

// The copy tells how far it is after each file and folder, the counts
// never going back; told to stop, it leaves neither a snapshot, nor its
// partial copy, nor its attributes, and a snapshot of that name can be
// taken afterwards.
TEST_F(DirectorySnapshotAdminTest, ProgressCountsTheCopyAndCanCancelIt) {
    ASSERT_EQ(mkdir((root_ + "/many").c_str(), 0755), 0);
    for (int i = 0; i < 10; ++i) WriteFile(root_ + "/many/f" + std::to_string(i), "x");
    WriteFile(root_ + "/top.txt", "t");
    uint64_t lastFiles = 0;
    uint64_t lastFolders = 0;
    size_t calls = 0;
    std::string created;
    std::string error;
    ASSERT_TRUE(CreateSnapshotAt(config_, share_, "counted", {}, 1700000000, created, error,
                                 [&](uint64_t files, uint64_t folders) {
                                     EXPECT_GE(files, lastFiles);
                                     EXPECT_GE(folders, lastFolders);
                                     lastFiles = files;
                                     lastFolders = folders;
                                     ++calls;
                                     return true;
                                 }))
        << error;
    EXPECT_EQ(lastFiles, 11u);
    EXPECT_EQ(lastFolders, 2u);  // many/ and the share itself
    EXPECT_EQ(calls, 13u);

    for (const uint64_t stopAt : {1u, 10u}) {
        SCOPED_TRACE(stopAt);
        EXPECT_FALSE(CreateSnapshotAt(
            config_, share_, "stopped", {}, 1700000000, created, error,
            [&](uint64_t files, uint64_t) { return files < stopAt; }));
        EXPECT_NE(error.find("cancel"), std::string::npos) << error;
        EXPECT_EQ(Names(List()), std::vector<std::string>{"counted"});
        EXPECT_EQ(testing::Entries(share_.path + "/#snapshot"), std::vector<std::string>{"counted"});
        AttributeStore store;
        ASSERT_TRUE(AttributeStore::Load(config_.stateDir, "photos", store, error)) << error;
        EXPECT_TRUE(store.Get("stopped").created.empty());
    }
    EXPECT_EQ(Create("stopped"), "stopped");
}

TEST_F(DirectorySnapshotAdminTest, CorruptStoreStopsASnapshotBeforeItIsTaken) {
    std::filesystem::create_directories(config_.stateDir + "/snapshots");
    WriteFile(config_.stateDir + "/snapshots/photos.json", "not json");
    std::string created;
    std::string error;
    EXPECT_FALSE(CreateSnapshot(config_, share_, "s", {}, created, error));
    EXPECT_NE(error.find("photos.json"), std::string::npos) << error;
    EXPECT_FALSE(Exists(SnapshotPath("s")));
    EXPECT_EQ(ReadFile(config_.stateDir + "/snapshots/photos.json"), "not json");
}

TEST_F(DirectorySnapshotAdminTest, WritesOnlyIntoASnapshotDirOfRootsAlone) {
    ExpectOnlyRootsSnapshotDirIsWritten(config_, share_);
}

TEST_F(BtrfsSnapshotAdminTest, WritesOnlyIntoASnapshotDirOfRootsAlone) {
    ExpectOnlyRootsSnapshotDirIsWritten(config_, share_);
}

}  // namespace
}  // namespace orva
