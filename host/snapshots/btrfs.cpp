#include "snapshots/btrfs.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace orva::btrfs {

namespace {

// The kernel's name fields are NUL-terminated arrays; a name that does not
// fit would be cut short, and then name another entry.
template <size_t N>
bool CopyName(char (&field)[N], const std::string& name) {
    if (name.size() >= N) return false;
    std::memcpy(field, name.c_str(), name.size() + 1);
    return true;
}

}  // namespace

int IsOnBtrfs(int fd, bool& btrfs) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return errno;
    btrfs = static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC;
    return 0;
}

bool IsSubvolumeRoot(const struct stat& st) { return IsSubvolumeRoot(st.st_mode, st.st_ino); }

bool IsSubvolumeRoot(mode_t mode, ino_t ino) {
    return S_ISDIR(mode) && ino == BTRFS_FIRST_FREE_OBJECTID;
}

int IsSubvolumeAt(int dirFd, const char* name, bool& subvolume) {
    // O_PATH needs no read permission on the entry, only what stat needs.
    const UniqueFd fd(openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return errno;
    bool btrfs = false;
    if (const int error = IsOnBtrfs(fd.get(), btrfs)) return error;
    subvolume = btrfs && IsSubvolumeRoot(st);
    return 0;
}

int CreateReadOnlySnapshot(int sourceFd, int dirFd, const std::string& name) {
    struct btrfs_ioctl_vol_args_v2 args;
    std::memset(&args, 0, sizeof args);
    if (!CopyName(args.name, name)) return ENAMETOOLONG;
    args.fd = sourceFd;
    args.flags = BTRFS_SUBVOL_RDONLY;
    return ioctl(dirFd, BTRFS_IOC_SNAP_CREATE_V2, &args) == 0 ? 0 : errno;
}

int DeleteSubvolume(int dirFd, const std::string& name) {
    struct btrfs_ioctl_vol_args_v2 args;
    std::memset(&args, 0, sizeof args);
    if (!CopyName(args.name, name)) return ENAMETOOLONG;
    if (ioctl(dirFd, BTRFS_IOC_SNAP_DESTROY_V2, &args) == 0) return 0;
    // Kernels before 5.7 know only the first version.
    if (errno != ENOTTY && errno != EOPNOTSUPP) return errno;
    struct btrfs_ioctl_vol_args old;
    std::memset(&old, 0, sizeof old);
    if (!CopyName(old.name, name)) return ENAMETOOLONG;
    return ioctl(dirFd, BTRFS_IOC_SNAP_DESTROY, &old) == 0 ? 0 : errno;
}

}  // namespace orva::btrfs
