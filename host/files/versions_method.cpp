#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "files/confined.h"
#include "files/files_error.h"
#include "files/methods.h"
#include "files/snapshots.h"

namespace orva::files {

namespace {

// What tells one copy of an item from another, as lstat(2) has it.
struct Copy {
    unsigned type = 0;  // the S_IFMT bits
    off_t size = 0;
    timespec mtime{};

    static Copy Of(const struct stat& status) {
        return {status.st_mode & S_IFMT, status.st_size, status.st_mtim};
    }
    bool operator==(const Copy& other) const {
        return type == other.type && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
               mtime.tv_nsec == other.mtime.tv_nsec;
    }
};

Json::Value Described(const Copy& copy) {
    Json::Value item(Json::objectValue);
    item["type"] = TypeName(copy.type);
    item["size"] = static_cast<Json::Int64>(copy.size);
    item["mtime"] = static_cast<Json::Int64>(copy.mtime.tv_sec);
    item["mtime_ns"] = static_cast<Json::Int64>(copy.mtime.tv_nsec);
    return item;
}

// The item itself, a link as a link; 0 or the errno.
int Look(int fd, struct stat& status) { return fstat(fd, &status) == 0 ? 0 : errno; }

// Where a snapshot's copy has no item for this user: the item missing
// there (or a file where a folder was on the way), a folder on the way
// the user may not enter, or a link on the way leading out of the copy.
bool IsAbsent(int errnum) {
    return errnum == ENOENT || errnum == ENOTDIR || errnum == EACCES || errnum == EPERM ||
           errnum == ELOOP || errnum == EXDEV;
}

}  // namespace

// An item's versions: the live item as it is now (null when it is gone),
// and the copies that the shown snapshots hold, oldest first, where each
// run of consecutive snapshots whose copies have the same type, size and
// modification time is one version. A snapshot without the item breaks a
// run. Each copy costs one lookup below that snapshot's copy of the share
// (OpenInCopy) and one fstat, so that the answer stays near what the
// snapshot module's history costs at thousands of snapshots.
//
// A live item the user may not reach is refused (2007) rather than shown
// as gone; a snapshot's copy the user may not reach is not a version.
void Versions(FilesRequest& request) {
    Located at;
    if (!request.Locate(Access::ReadOnly, at)) return;
    if (!at.snapshot.empty()) {
        Json::Value refusal(Json::objectValue);
        refusal["name"] = "path";
        refusal["reason"] = "value";
        return request.Fail(kFilesBadParameter,
                            "versions are those of a live item: give its path without #snapshot",
                            refusal);
    }
    if (!at.share->snapshotBrowsing) {
        return request.Fail(kFilesNoBrowsing, "snapshot browsing is off for this share");
    }

    Json::Value live;
    Copy liveCopy;
    UniqueFd item;
    int failed = OpenBeneath(at.root.get(), at.below, O_PATH | O_NOFOLLOW, item);
    struct stat status {};
    if (failed == 0) failed = Look(item.get(), status);
    if (failed == 0) {
        liveCopy = Copy::Of(status);
        live = Described(liveCopy);
    } else if (failed != ENOENT && failed != ENOTDIR) {
        return request.FailErrno(failed, "cannot look at " + at.SharePath());
    }

    std::vector<ShownSnapshot> shown;
    if (const int listed = ShownSnapshots(*at.share, shown)) {
        return request.FailErrno(listed, "cannot read the snapshots of /" + at.share->name);
    }
    UniqueFd snapshots;
    if (!shown.empty()) {
        if (const int opened =
                OpenBeneath(at.shareRoot.get(), {"#snapshot"}, O_PATH | O_DIRECTORY, snapshots)) {
            return request.FailErrno(opened, "cannot open the snapshots of /" + at.share->name);
        }
    }

    Json::Value versions(Json::arrayValue);
    Copy last;
    size_t lastIndex = 0;  // one past the shown snapshot of the newest version
    for (size_t i = 0; i < shown.size(); ++i) {
        UniqueFd copyFd;
        int missing =
            OpenInCopy(snapshots.get(), shown[i].name, at.below, O_PATH | O_NOFOLLOW, copyFd);
        if (missing == 0) missing = Look(copyFd.get(), status);
        if (missing != 0) {
            if (!IsAbsent(missing)) {
                return request.FailErrno(missing, "cannot look into the snapshot " + shown[i].name);
            }
            continue;
        }
        const Copy copy = Copy::Of(status);
        if (versions.empty() || lastIndex != i || !(copy == last)) {
            Json::Value version = Described(copy);
            version["same_as_live"] = !live.isNull() && copy == liveCopy;
            version["snapshots"] = Json::Value(Json::arrayValue);
            versions.append(version);
        }
        Json::Value snapshot(Json::objectValue);
        snapshot["name"] = shown[i].name;
        snapshot["desc"] = shown[i].desc;
        snapshot["created"] = static_cast<Json::Int64>(CreatedSeconds(shown[i].created));
        versions[versions.size() - 1]["snapshots"].append(snapshot);
        last = copy;
        lastIndex = i + 1;
    }

    Json::Value data(Json::objectValue);
    data["path"] = at.SharePath();
    data["live"] = live;
    data["versions"] = versions;
    request.Answer(std::move(data));
}

}  // namespace orva::files
