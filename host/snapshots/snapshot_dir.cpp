#include "snapshots/snapshot_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/dir_entries.h"
#include "common/entry_stats.h"
#include "common/text.h"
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

int IsSnapshot(const ShareEntry& share, const std::string& name, bool& snapshot) {
    snapshot = false;
    if (!IsSnapshotName(name)) return 0;
    UniqueFd fd;
    if (const int error = OpenSnapshotDir(share, fd)) return error;
    return fd.valid() ? IsSnapshotAt(share.snapshots, fd.get(), name.c_str(), snapshot) : 0;
}

int ReadSnapshotNames(const ShareEntry& share, std::vector<std::string>& names) {
    names.clear();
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
    return 0;
}

}  // namespace orva
