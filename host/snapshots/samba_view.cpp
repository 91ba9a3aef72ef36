#include "snapshots/samba_view.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/btrfs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/unique_fd.h"
#include "common/text.h"
#include "common/tree.h"
#include "snapshots/attribute_store.h"
#include "snapshots/shown_snapshots.h"
#include "snapshots/snapshot_admin.h"
#include "snapshots/snapshot_dir.h"
#include "snapshots/snapshot_schedule.h"

namespace orva {

namespace {

// A link is made under this prefix and renamed over its name, so that a
// connection never sees a version missing while it is replaced; Samba
// ignores the name, which its format does not match.
constexpr const char kPendingPrefix[] = ".pending.";

// Whether others than root may rename or replace the entry `st` of the
// folder `folder`. A POSIX ACL's grants show in the group bits (its mask).
bool OthersMayReplace(const struct stat& folder, const struct stat& st) {
    if (folder.st_uid != 0) return true;
    if ((folder.st_mode & 022) == 0) return false;
    return (folder.st_mode & S_ISVTX) == 0 || st.st_uid != 0;
}

// Empty when nobody but root can change where <path>/#snapshot/<name>
// leads, with `way` set to that folder by a path without links (a link the
// administrator put on the share's path may itself lie where others write);
// else what to mend.
std::string WayProblem(const ShareEntry& share, std::string& way) {
    char real[PATH_MAX];
    if (realpath(share.path.c_str(), real) == nullptr) {
        return ErrnoText("cannot resolve " + share.path);
    }
    way = std::string(real) + "/" + kSnapshotDirName;
    struct stat folder;
    if (lstat("/", &folder) != 0) return ErrnoText("cannot examine /");
    std::string at = "/";
    size_t start = 1;
    while (start <= way.size()) {
        const size_t end = std::min(way.find('/', start), way.size());
        const std::string next = (at == "/" ? "" : at) + "/" + way.substr(start, end - start);
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT || end != way.size()) return ErrnoText("cannot examine " + next);
            // Not made yet: told as the root's folder that the first
            // snapshot makes, so that the warning comes before it.
            const struct stat rootsOwn {};
            if (OthersMayReplace(folder, rootsOwn)) {
                return at + " lets others than root rename " + next + " once it is made" +
                       (at == real ? " (chmod +t " + at + " if its users are to write it)" : "");
            }
            return "";
        }
        if (OthersMayReplace(folder, st)) {
            return at + " lets others than root rename " + next +
                   (at == real ? " (chmod +t " + at + " if its users are to write it)" : "");
        }
        at = next;
        folder = st;
        start = end + 1;
    }
    if (!OnlyOwnerWrites(folder, 0)) {
        return at + " is not a folder that root alone may write";
    }
    return "";
}

// When the snapshot `name` of the open "#snapshot" was made, by itself:
// a btrfs subvolume's otime, a directory's birth time. False when the
// file system does not tell.
bool OwnTime(const ShareEntry& share, int dirFd, const std::string& name, time_t& when) {
    if (share.snapshots == SnapshotBackend::Btrfs) {
        const UniqueFd fd(
            openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        btrfs_ioctl_get_subvol_info_args info{};
        if (!fd.valid() || ioctl(fd.get(), BTRFS_IOC_GET_SUBVOL_INFO, &info) != 0) return false;
        when = static_cast<time_t>(info.otime.sec);
        return true;
    }
    struct statx st {};
    if (statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0 ||
        (st.stx_mask & STATX_BTIME) == 0) {
        return false;
    }
    when = static_cast<time_t>(st.stx_btime.tv_sec);
    return true;
}

std::string LinkTarget(const SambaViewPlan& plan, const std::string& snapshot) {
    return plan.snapshotDir + "/" + snapshot;
}

// Opens the folder `name` of `parentFd`, made (0755) where missing; it
// must be root's and writable by root alone, as the links in it are
// followed by every Samba user.
int OpenViewFolder(int parentFd, const char* name, UniqueFd& fd) {
    if (mkdirat(parentFd, name, 0755) == 0) {
        if (fchmodat(parentFd, name, 0755, 0) != 0) return errno;
    } else if (errno != EEXIST) {
        return errno;
    }
    fd.reset(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return errno;
    if (!OnlyOwnerWrites(st, 0)) return EPERM;
    return 0;
}

std::string ReadLinkAt(int dirFd, const std::string& name) {
    char target[PATH_MAX];
    const ssize_t length = readlinkat(dirFd, name.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// 0 when every entry `names` of the view folder `viewFd` is a link (or
// gone); EEXIST when one is anything else, which is not the host's to
// change: a "samba_dir" set to a folder with files of its own loses none.
int OnlyLinks(int viewFd, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(viewFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        if (!S_ISLNK(st.st_mode)) return EEXIST;
    }
    return 0;
}

int Unlink(int viewFd, const std::string& name) {
    return unlinkat(viewFd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

// Makes the open view folder hold exactly `plan`'s links; changes nothing
// where it holds more than links.
int Sync(int viewFd, const SambaViewPlan& plan) {
    std::vector<std::string> names;
    if (const int failed = ReadNames(viewFd, names)) return failed;
    if (const int failed = OnlyLinks(viewFd, names)) return failed;
    std::set<std::string> current;
    for (const std::string& name : names) {
        const auto wanted = plan.links.find(name);
        if (wanted == plan.links.end()) {
            // A killed update's pending link goes too.
            if (const int failed = Unlink(viewFd, name)) return failed;
        } else if (ReadLinkAt(viewFd, name) == LinkTarget(plan, wanted->second)) {
            current.insert(name);
        }
    }
    for (const auto& [name, snapshot] : plan.links) {
        if (current.count(name) != 0) continue;
        const std::string pending = kPendingPrefix + name;
        if (symlinkat(LinkTarget(plan, snapshot).c_str(), viewFd, pending.c_str()) != 0 ||
            renameat(viewFd, pending.c_str(), viewFd, name.c_str()) != 0) {
            return errno;
        }
    }
    return 0;
}

// Removes the view `name` of the open samba_dir, a folder of links only.
int RemoveView(int sambaFd, const std::string& name) {
    UniqueFd viewFd(openat(sambaFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!viewFd.valid()) return errno == ENOTDIR || errno == ELOOP ? EEXIST : errno;
    if (flock(viewFd.get(), LOCK_EX) != 0) return errno;
    if (const int failed = Sync(viewFd.get(), SambaViewPlan{})) return failed;
    return unlinkat(sambaFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

bool OpenSambaDir(const Config& config, UniqueFd& fd, std::string& error) {
    const size_t slash = config.sambaDir.rfind('/');
    const std::string parent = slash == 0 ? "/" : config.sambaDir.substr(0, slash);
    const UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int errnum = parentFd.valid() ? 0 : errno;
    if (errnum == 0)
        errnum = OpenViewFolder(parentFd.get(), config.sambaDir.c_str() + slash + 1, fd);
    if (errnum == EPERM) {
        error = "samba_dir " + config.sambaDir +
                " must be root's and writable by root alone: every Samba user follows its links";
        return false;
    }
    if (errnum != 0) {
        error = ErrnoText("cannot open samba_dir " + config.sambaDir, errnum);
        return false;
    }
    return true;
}

}  // namespace

std::string SambaViewPath(const Config& config, const ShareEntry& share) {
    return config.sambaDir.empty() ? std::string() : config.sambaDir + "/" + share.name;
}

bool PlanSambaView(const Config& config, const ShareEntry& share, SambaViewPlan& plan,
                   std::string& error) {
    plan = {};
    if (!share.snapshotBrowsing) return true;
    const std::string problem = WayProblem(share, plan.snapshotDir);
    if (!problem.empty()) {
        plan.problems.push_back(problem + ": Samba is shown none of the share's snapshots");
        return true;
    }
    AttributeStore store;
    if (!AttributeStore::Load(config.stateDir, share.name, store, error)) return false;
    std::vector<ShownSnapshot> shown;
    UniqueFd dirFd;
    int errnum = ListShownSnapshots(share, store, shown);
    if (errnum == 0) errnum = OpenSnapshotDir(share, dirFd);
    if (errnum != 0) {
        error = ErrnoText("cannot read " + SnapshotDirPath(share), errnum);
        return false;
    }
    for (const ShownSnapshot& snapshot : shown) {
        time_t when = 0;
        const bool timed = !snapshot.attributes.created.empty()
                               ? ParseScheduleTime(snapshot.attributes.created, when)
                               : dirFd.valid() && OwnTime(share, dirFd.get(), snapshot.name, when);
        if (!timed) {
            plan.problems.push_back("snapshot " + snapshot.name +
                                    " has no time to show it under: Samba is not shown it");
            continue;
        }
        const std::string name = UtcText(when, kSambaViewFormat);
        const auto [at, added] = plan.links.emplace(name, snapshot.name);
        if (!added) {
            plan.problems.push_back("snapshots " + at->second + " and " + snapshot.name +
                                    " were both taken at " + CreatedText(when) +
                                    ": Samba, which tells versions by the second, is shown " +
                                    at->second + " only");
        }
    }
    return true;
}

bool UpdateSambaView(const Config& config, const ShareEntry& share, std::string& error) {
    if (config.sambaDir.empty()) return true;
    UniqueFd sambaFd;
    if (!OpenSambaDir(config, sambaFd, error)) return false;
    UniqueFd viewFd;
    int errnum = OpenViewFolder(sambaFd.get(), share.name.c_str(), viewFd);
    if (errnum == 0 && flock(viewFd.get(), LOCK_EX) != 0) errnum = errno;
    if (errnum != 0) {
        error = ErrnoText("cannot open " + SambaViewPath(config, share), errnum);
        return false;
    }
    SambaViewPlan plan;
    if (!PlanSambaView(config, share, plan, error)) return false;
    if (const int failed = Sync(viewFd.get(), plan)) {
        error = failed == EEXIST
                    ? SambaViewPath(config, share) +
                          " holds more than links to snapshots: samba_dir must "
                          "be a folder of orva's own"
                    : ErrnoText("cannot update " + SambaViewPath(config, share), failed);
        return false;
    }
    return true;
}

std::vector<std::string> UpdateSambaViews(const Config& config) {
    std::vector<std::string> failures;
    if (config.sambaDir.empty()) return failures;
    for (const ShareEntry& share : config.shares) {
        std::string error;
        if (!UpdateSambaView(config, share, error)) {
            failures.push_back("share " + share.name + ": " + error);
        }
    }
    // A share taken out of the configuration leaves no version behind.
    UniqueFd sambaFd;
    std::string error;
    std::vector<std::string> names;
    if (!OpenSambaDir(config, sambaFd, error)) return failures;
    if (ReadNames(sambaFd.get(), names) != 0) return failures;
    for (const std::string& name : names) {
        if (config.FindShare(name) != nullptr) continue;
        if (const int failed = RemoveView(sambaFd.get(), name)) {
            const std::string view = config.sambaDir + "/" + name;
            failures.push_back("share " + name + ", no longer configured: " +
                               (failed == EEXIST
                                    ? view + " is more than a folder of links to snapshots: "
                                             "samba_dir must be a folder of orva's own"
                                    : ErrnoText("cannot remove " + view, failed)));
        }
    }
    return failures;
}

}  // namespace orva
