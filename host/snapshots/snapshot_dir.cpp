#include "snapshots/snapshot_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/dir_entries.h"
#include "common/entry_stats.h"
#include "common/text.h"
#include "common/tree.h"
#include "snapshots/btrfs.h"

namespace orva {

bool IsSnapshotName(std::string_view name) {
    return IsPathComponent(name) && name.rfind(kPartialPrefix, 0) != 0;
}

std::string SnapshotDirPath(const ShareEntry& share) { return share.path + "/" + kSnapshotDirName; }

int OpenSnapshotDir(const ShareEntry& share, UniqueFd& fd) {
    fd.reset(open(SnapshotDirPath(share).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return 0;
    // ELOOP: a symbolic link, which is not followed.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return 0;
    return errno;
}

namespace {

// Why the folder `st` at `path` may not hold snapshots for `owner`, and
// what the administrator does about it; empty when it may.
std::string ProblemOf(const struct stat& st, const std::string& path, uid_t owner) {
    if (OnlyOwnerWrites(st, owner)) return "";
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder: remove it, and the next snapshot makes it";
    const std::string who = owner == 0 ? "root" : "uid " + std::to_string(owner);
    const std::string what = st.st_uid != owner ? "is not " + who + "'s"
                                                : "may be written by others than " + who;
    const std::string chown = owner == 0 ? "root:" : std::to_string(owner);
    return path + " " + what +
           ", so a user could change or forge the snapshots taken into it, or plant some: "
           "no snapshot is written into it. If it is empty, remove it (rmdir " +
           path + ") and the next snapshot makes it; else, once you trust what it holds, " +
           "chown " + chown + " " + path + " && chmod 755 " + path;
}

}  // namespace

bool OnlyOwnerWrites(const struct stat& st, uid_t owner) {
    return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 022) == 0;
}

std::string SnapshotDirProblem(const ShareEntry& share, uid_t owner) {
    const std::string path = SnapshotDirPath(share);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? "" : ErrnoText("cannot examine " + path, errno);
    }
    return ProblemOf(st, path, owner);
}

bool OpenSnapshotDirToWrite(const ShareEntry& share, bool make, UniqueFd& fd, std::string& error) {
    const std::string path = SnapshotDirPath(share);
    const UniqueFd root(open(share.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        error = ErrnoText("cannot open " + share.path, errno);
        return false;
    }
    const bool made = make && mkdirat(root.get(), kSnapshotDirName, 0755) == 0;
    if (make && !made && errno != EEXIST) {
        error = ErrnoText("cannot make " + path, errno);
        return false;
    }
    fd.reset(openat(root.get(), kSnapshotDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT && !make) return true;
        error = errno == ENOTDIR || errno == ELOOP
                    ? path + " exists and is not a directory: remove it, and the next snapshot "
                             "makes it"
                    : ErrnoText("cannot open " + path, errno);
        return false;
    }
    // What was opened is what counts: a user who may write the share's root
    // may have put a folder in the place of the one just made.
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        error = ErrnoText("cannot examine " + path, errno);
        fd.reset();
        return false;
    }
    error = ProblemOf(st, path, geteuid());
    std::vector<std::string> names;
    if (error.empty() && made) {
        // The one just made is empty; a folder of root's moved there in its
        // place is not made readable to all by the chmod below.
        const int failed = ReadNames(fd.get(), names);
        if (failed != 0 || !names.empty()) {
            error = failed != 0 ? ErrnoText("cannot read " + path, failed)
                                : path + " was replaced while it was made: look at what it "
                                         "holds, and who may write " + share.path;
        } else if (fchmod(fd.get(), 0755) != 0) {  // meant as given, whatever the umask
            error = ErrnoText("cannot make " + path + " 0755", errno);
        }
    }
    if (!error.empty()) {
        fd.reset();
        return false;
    }
    return true;
}

int IsSnapshotAt(SnapshotBackend backend, int dirFd, const char* name, bool& snapshot) {
    snapshot = false;
    int error = 0;
    if (backend == SnapshotBackend::Btrfs) {
        error = btrfs::IsSubvolumeAt(dirFd, name, snapshot);
    } else {
        struct stat st;
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            snapshot = S_ISDIR(st.st_mode);
        } else {
            error = errno;
        }
    }
    return error == ENOENT ? 0 : error;
}

uint64_t MountIdOf(int dirFd) {
    struct statx st;
    if (statx(dirFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 ||
        (st.stx_mask & STATX_MNT_ID) == 0) {
        return 0;
    }
    return st.stx_mnt_id;
}

int IsListedSnapshotAt(SnapshotBackend backend, int dirFd, uint64_t dirMount, const char* name,
                       bool& snapshot) {
    if (backend != SnapshotBackend::Btrfs || dirMount == 0) {
        return IsSnapshotAt(backend, dirFd, name, snapshot);
    }
    snapshot = false;
    constexpr unsigned kWanted = STATX_TYPE | STATX_INO | STATX_MNT_ID;
    struct statx st;
    if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW, kWanted, &st) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if ((st.stx_mask & kWanted) != kWanted || st.stx_mnt_id != dirMount) {
        return IsSnapshotAt(backend, dirFd, name, snapshot);
    }
    snapshot = btrfs::IsSubvolumeRoot(st.stx_mode, st.stx_ino);
    return 0;
}

int IsSnapshot(const ShareEntry& share, const std::string& name, bool& snapshot) {
    snapshot = false;
    if (!IsSnapshotName(name)) return 0;
    UniqueFd fd;
    if (const int error = OpenSnapshotDir(share, fd)) return error;
    return fd.valid() ? IsSnapshotAt(share.snapshots, fd.get(), name.c_str(), snapshot) : 0;
}

int ReadSnapshotNames(const ShareEntry& share, std::vector<std::string>& names, UniqueFd& dir) {
    names.clear();
    dir.reset();
    UniqueFd fd;
    if (const int error = OpenSnapshotDir(share, fd)) return error;
    if (!fd.valid()) return 0;
    const bool onBtrfs = share.snapshots == SnapshotBackend::Btrfs;
    // One file-system test for the whole directory, and then only the inode
    // of each entry: an entry lies on the directory's file system unless it
    // is a mount point, and only an administrator mounts anything inside a
    // share's "#snapshot". A single entry is tested in full (IsSnapshotAt).
    if (onBtrfs) {
        bool btrfs = false;
        if (const int error = btrfs::IsOnBtrfs(fd.get(), btrfs)) return error;
        if (!btrfs) return 0;
    }
    // The entries whose type only a lookup tells, looked up together once
    // the directory is read: thousands of snapshots on a cold cache cost
    // one wait for the disk each, and together the waits overlap.
    std::vector<std::string> unsure;
    const int readError = ForEachEntry(fd.get(), [&](const char* name, unsigned char type) {
        // The entry's type, where the file system gives it, spares a stat for
        // everything that is no directory, symbolic links included.
        if (!IsSnapshotName(name) || (type != DT_DIR && type != DT_UNKNOWN)) return;
        if (!onBtrfs && type == DT_DIR) {
            names.emplace_back(name);
        } else {
            unsure.emplace_back(name);
        }
    });
    if (readError != 0) return readError;
    const std::vector<EntryStat> stats = StatEntries(fd.get(), unsure);
    for (size_t i = 0; i < unsure.size(); ++i) {
        if (stats[i].error == ENOENT) continue;  // removed while we read
        if (stats[i].error != 0) return stats[i].error;
        const bool snapshot =
            onBtrfs ? btrfs::IsSubvolumeRoot(stats[i].mode, stats[i].ino) : S_ISDIR(stats[i].mode);
        if (snapshot) names.push_back(std::move(unsure[i]));
    }
    std::sort(names.begin(), names.end());
    dir = std::move(fd);
    return 0;
}

}  // namespace orva
