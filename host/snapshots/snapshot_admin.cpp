#include "snapshots/snapshot_admin.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "common/acl.h"
#include "common/fd_io.h"
#include "common/text.h"
#include "common/tree.h"
#include "snapshots/btrfs.h"
#include "snapshots/samba_view.h"
#include "snapshots/snapshot_dir.h"

namespace orva {

namespace {

// Gives the copy `to` of `from` the owner, mode, ACLs and times of `st`:
// the owner first, since changing it clears the set-id bits of the mode;
// the ACLs after the mode, which sets their mask; the times last, once the
// content is complete.
int KeepMetadata(int from, int to, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (fchown(to, st.st_uid, st.st_gid) != 0 || fchmod(to, st.st_mode & 07777) != 0) {
        return errno;
    }
    if (const int error = CopyAcls(from, to, S_ISDIR(st.st_mode))) return error;
    return futimens(to, times) == 0 ? 0 : errno;
}

// Copies the bytes of `from` into the empty `to`, its holes left holes:
// a share's user makes a sparse file of a petabyte in a moment, and root,
// whom no quota stops, must not write a petabyte of zeros for it.
int ByteCopy(int from, int to) {
    char buffer[65536];
    off_t data = 0;
    while ((data = lseek(from, data, SEEK_DATA)) >= 0) {
        const off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0) return errno;
        if (lseek(to, data, SEEK_SET) < 0) return errno;
        while (data < hole) {
            const size_t want = static_cast<size_t>(std::min<off_t>(hole - data, sizeof buffer));
            const ssize_t n = pread(from, buffer, want, data);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) break;  // cut short while it was read
            if (!WriteAll(to, buffer, static_cast<size_t>(n))) return errno;
            data += n;
        }
        if (data < hole) break;
    }
    if (data < 0 && errno != ENXIO) return errno;
    // The file's end, which a hole may hold.
    const off_t end = lseek(from, 0, SEEK_END);
    if (end < 0 || ftruncate(to, end) != 0) return errno;
    return 0;
}

int CopyFile(int fromDir, int toDir, const char* name) {
    // A share's user may swap the file for a FIFO or a device between the
    // directory's stat and this open: O_NONBLOCK keeps the open from waiting
    // for a writer, and what was opened is what counts. Anything but a
    // regular file is left out, as FIFOs and devices always are.
    const UniqueFd from(openat(fromDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from.valid()) return errno == ELOOP || errno == ENOENT ? 0 : errno;
    struct stat st;
    if (fstat(from.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return 0;
    const UniqueFd to(
        openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid()) return errno;
    // A reflink shares the blocks and costs nothing; where the file system
    // cannot make one, the bytes are copied.
    if (ioctl(to.get(), FICLONE, from.get()) != 0) {
        if (const int error = ByteCopy(from.get(), to.get())) return error;
    }
    return KeepMetadata(from.get(), to.get(), st);
}

int CopyLink(int fromDir, int toDir, const char* name, const struct stat& st) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t length = readlinkat(fromDir, name, target.data(), target.size());
    if (length < 0) return errno == ENOENT || errno == EINVAL ? 0 : errno;
    // A link that grew since the stat would be cut short.
    if (static_cast<size_t>(length) >= target.size()) return EAGAIN;
    target.resize(static_cast<size_t>(length));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (symlinkat(target.c_str(), toDir, name) != 0 ||
        fchownat(toDir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        utimensat(toDir, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    return 0;
}

// How deep below the share root a copy goes. Each level holds two open
// descriptors and a frame of the stack, and a share's user makes a tree as
// deep as they like in a moment: without a bound such a tree ran root's
// copy out of descriptors, or out of stack, where it crashed.
constexpr unsigned kMaxCopyDepth = 256;

// What a copy has done so far, for its progress.
struct CopyCount {
    const SnapshotProgress& progress;
    uint64_t files = 0;
    uint64_t folders = 0;
    std::string tooDeep;  // the entry of the share root below which it was

    int Told() const { return !progress || progress(files, folders) ? 0 : ECANCELED; }
};

// Copies the directory `from` (with the stat `st`), `depth` levels below
// the share root, as the new entry `name` of `toDir`: directories, regular
// files and symbolic links (as links); sockets, FIFOs and device nodes hold
// no data and are left out. At the top the share's own "#snapshot" is left
// out too. A folder deeper than kMaxCopyDepth fails the copy (ELOOP, with
// count.tooDeep set).
int CopyDirectory(int from, const struct stat& st, int toDir, const char* name, unsigned depth,
                  CopyCount& count) {
    if (depth > kMaxCopyDepth) return ELOOP;
    // 0700 while it fills, so that a read-only directory can still be filled.
    if (mkdirat(toDir, name, 0700) != 0) return errno;
    const UniqueFd to(openat(toDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to.valid()) return errno;
    std::vector<std::string> names;
    if (const int error = ReadNames(from, names)) return error;
    for (const std::string& entry : names) {
        if (depth == 0 && entry == kSnapshotDirName) continue;
        // What the share's users remove while the copy runs is left out,
        // as if the copy had come a moment later.
        struct stat child;
        if (fstatat(from, entry.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        int error = 0;
        if (S_ISDIR(child.st_mode)) {
            const UniqueFd childFd(
                openat(from, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            error =
                childFd.valid()
                    ? CopyDirectory(childFd.get(), child, to.get(), entry.c_str(), depth + 1, count)
                    : (errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : errno);
            if (error == ELOOP && depth == 0) count.tooDeep = entry;
        } else if (S_ISREG(child.st_mode)) {
            error = CopyFile(from, to.get(), entry.c_str());
            ++count.files;
            if (error == 0) error = count.Told();
        } else if (S_ISLNK(child.st_mode)) {
            error = CopyLink(from, to.get(), entry.c_str(), child);
        }
        if (error != 0) return error;
    }
    ++count.folders;
    if (const int error = count.Told()) return error;
    return KeepMetadata(from, to.get(), st);
}

bool TakeSnapshot(const ShareEntry& share, int dirFd, const std::string& name,
                  const SnapshotProgress& progress, std::string& error) {
    const UniqueFd root(open(share.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!root.valid() || fstat(root.get(), &st) != 0) {
        error = ErrnoText("cannot open " + share.path, errno);
        return false;
    }
    int errnum = 0;
    if (share.snapshots == SnapshotBackend::Btrfs) {
        bool btrfs = false;
        errnum = btrfs::IsOnBtrfs(root.get(), btrfs);
        if (errnum == 0 && !(btrfs && btrfs::IsSubvolumeRoot(st))) {
            error = share.path + " is not the root of a btrfs subvolume";
            return false;
        }
        if (errnum == 0) errnum = btrfs::CreateReadOnlySnapshot(root.get(), dirFd, name);
    } else {
        // Copied under a name no listing shows, and given its own only when
        // whole, so that a copy cut short is never taken for a snapshot.
        const std::string partial = kPartialPrefix + name;
        RemoveTree(dirFd, partial.c_str());  // what a killed copy left
        CopyCount count{progress, 0, 0, {}};
        errnum = CopyDirectory(root.get(), st, dirFd, partial.c_str(), 0, count);
        if (errnum == 0 &&
            renameat2(dirFd, partial.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) != 0) {
            errnum = errno;
        }
        if (errnum != 0) RemoveTree(dirFd, partial.c_str());
        if (errnum == ELOOP && !count.tooDeep.empty()) {
            error = "cannot take snapshot " + name + " of " + share.path + ": its folder " + "\"" +
                    count.tooDeep + "\" holds folders nested more than " +
                    std::to_string(kMaxCopyDepth) + " deep, too deep to copy";
            return false;
        }
    }
    if (errnum != 0) {
        error = ErrnoText("cannot take snapshot " + name + " of " + share.path, errnum);
        return false;
    }
    return true;
}

int RemoveSnapshot(const ShareEntry& share, int dirFd, const std::string& name) {
    return share.snapshots == SnapshotBackend::Btrfs ? btrfs::DeleteSubvolume(dirFd, name)
                                                     : RemoveTree(dirFd, name.c_str());
}

// Opens the snapshot directory (to write in it, with `writes`:
// snapshot_dir.h) and checks that `name` is a snapshot in it.
bool FindSnapshot(const ShareEntry& share, const std::string& name, bool writes,
                  UniqueFd& dirFd, std::string& error) {
    if (writes && !OpenSnapshotDirToWrite(share, false, dirFd, error)) return false;
    bool exists = false;
    int errnum = writes ? 0 : OpenSnapshotDir(share, dirFd);
    if (errnum == 0 && dirFd.valid() && IsSnapshotName(name)) {
        errnum = IsSnapshotAt(share.snapshots, dirFd.get(), name.c_str(), exists);
    }
    if (errnum != 0) {
        error = ErrnoText("cannot read " + SnapshotDirPath(share), errnum);
        return false;
    }
    if (!exists) {
        error = "share " + share.name + " has no snapshot \"" + name + "\"";
        return false;
    }
    return true;
}

// What a change of one snapshot holds, in this order: the store's lock,
// the snapshot (which must be one, in a snapshot directory to write in
// when the change `writes` there), and the store as it is now.
bool BeginChange(const Config& config, const ShareEntry& share, const std::string& name,
                 bool writes, AttributeStoreLock& lock, UniqueFd& dirFd, AttributeStore& store,
                 std::string& error) {
    return lock.Take(config.stateDir, share.name, error) &&
           FindSnapshot(share, name, writes, dirFd, error) &&
           AttributeStore::Load(config.stateDir, share.name, store, error);
}

// Once a change is made: Samba's view shows it too (samba_view.h). A view
// that cannot follow fails the change's report, `done` saying what did
// happen.
bool ShowToSamba(const Config& config, const ShareEntry& share, const std::string& done,
                 std::string& error) {
    if (UpdateSambaView(config, share, error)) return true;
    error = done + ", but Samba's view of it is not up to date: " + error;
    return false;
}

}  // namespace

std::string DefaultSnapshotName(time_t when) { return UtcText(when, "%Y-%m-%d_%H.%M.%S"); }

std::string CreatedText(time_t when) { return UtcText(when, "%Y-%m-%dT%H:%M:%SZ"); }

bool CreateSnapshot(const Config& config, const ShareEntry& share, const std::string& name,
                    const SnapshotAttributes& attributes, std::string& createdName,
                    std::string& error) {
    return CreateSnapshotAt(config, share, name, attributes, std::time(nullptr), createdName,
                            error);
}

bool CreateSnapshotAt(const Config& config, const ShareEntry& share, const std::string& name,
                      const SnapshotAttributes& attributes, time_t now, std::string& createdName,
                      std::string& error, const SnapshotProgress& progress) {
    const std::string snapshot = name.empty() ? DefaultSnapshotName(now) : name;
    if (!IsSnapshotName(snapshot)) {
        error = "\"" + snapshot + "\" cannot name a snapshot";
        return false;
    }
    // The store first: a store that cannot be read must stop the snapshot
    // before it exists. Locked from here, the name's test included.
    AttributeStoreLock lock;
    if (!lock.Take(config.stateDir, share.name, error)) return false;
    AttributeStore store;
    if (!AttributeStore::Load(config.stateDir, share.name, store, error)) return false;
    UniqueFd dirFd;
    if (!OpenSnapshotDirToWrite(share, true, dirFd, error)) return false;
    struct stat st;
    if (fstatat(dirFd.get(), snapshot.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        error = "share " + share.name + " already has a snapshot \"" + snapshot + "\"";
        return false;
    }
    // The attributes before the snapshot: a process killed in between
    // leaves an entry that names no snapshot, which no listing shows and
    // the next snapshot of that name replaces; never a snapshot without
    // its attributes, which would show although meant to be hidden, or
    // count as taken by hand and outlive its schedule.
    SnapshotAttributes stored = attributes;
    stored.created = CreatedText(now);
    store.Set(snapshot, stored);
    if (!store.Save(error)) return false;
    if (!TakeSnapshot(share, dirFd.get(), snapshot, progress, error)) {
        // Tidying only: an entry left behind is harmless, as above.
        store.Remove(snapshot);
        std::string ignored;
        store.Save(ignored);
        return false;
    }
    createdName = snapshot;
    return ShowToSamba(config, share, "snapshot " + snapshot + " taken", error);
}

bool ListSnapshots(const Config& config, const ShareEntry& share,
                   std::vector<SnapshotInfo>& snapshots, std::string& error) {
    std::vector<std::string> names;
    UniqueFd dir;
    if (const int errnum = ReadSnapshotNames(share, names, dir)) {
        error = ErrnoText("cannot read " + SnapshotDirPath(share), errnum);
        return false;
    }
    AttributeStore store;
    if (!AttributeStore::Load(config.stateDir, share.name, store, error)) return false;
    snapshots.clear();
    for (const std::string& name : names) snapshots.push_back({name, store.Get(name)});
    return true;
}

bool SetSnapshotAttributes(const Config& config, const ShareEntry& share, const std::string& name,
                           const std::optional<std::string>& desc, const std::optional<bool>& hide,
                           std::string& error, const std::optional<bool>& keep) {
    AttributeStoreLock lock;
    UniqueFd dirFd;
    AttributeStore store;
    if (!BeginChange(config, share, name, false, lock, dirFd, store, error)) return false;
    SnapshotAttributes attributes = store.Get(name);
    if (desc) attributes.desc = *desc;
    if (hide) attributes.hide = *hide;
    if (keep) attributes.keep = *keep;
    store.Set(name, attributes);
    return store.Save(error) &&
           ShowToSamba(config, share, "snapshot " + name + " changed", error);
}

bool DeleteSnapshot(const Config& config, const ShareEntry& share, const std::string& name,
                    std::string& error) {
    AttributeStoreLock lock;
    UniqueFd dirFd;
    AttributeStore store;
    if (!BeginChange(config, share, name, true, lock, dirFd, store, error)) return false;
    if (const int errnum = RemoveSnapshot(share, dirFd.get(), name)) {
        error = ErrnoText("cannot remove snapshot " + name, errnum);
        return false;
    }
    store.Remove(name);
    if (!store.Save(error)) {
        error = "snapshot " + name + " removed, but its attributes remain: " + error;
        return false;
    }
    return ShowToSamba(config, share, "snapshot " + name + " removed", error);
}

}  // namespace orva
