#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "admin/admin_error.h"
#include "admin/methods.h"
#include "common/text.h"
#include "base/unique_fd.h"
#include "snapshots/qgroups.h"
#include "snapshots/snapshot_dir.h"

namespace orva::admin {

namespace {

Json::Value Figures(const btrfs::QgroupSpace& space) {
    Json::Value figures(Json::objectValue);
    figures["referenced"] = static_cast<Json::UInt64>(space.referenced);
    figures["exclusive"] = static_cast<Json::UInt64>(space.exclusive);
    return figures;
}

// The quota group of the subvolume whose root is `fd`; null when it has
// none (made before quotas were turned on and not rescanned since).
Json::Value SpaceOf(int fd, const btrfs::Qgroups& qgroups) {
    uint64_t id = 0;
    if (btrfs::SubvolumeId(fd, id) != 0) return Json::Value();
    const auto found = qgroups.bySubvolume.find(id);
    return found == qgroups.bySubvolume.end() ? Json::Value() : Figures(found->second);
}

}  // namespace

// What the share and each of its snapshots hold, from btrfs quota groups:
// `exclusive` is what removing the snapshot would free, `referenced` all
// it reaches. Its own call, so that a listing never waits for it; where
// quotas are off (or the share keeps plain directories) it says so, and
// how to turn them on.
void Space(AdminRequest& request) {
    const ShareEntry* share = nullptr;
    if (!request.Share(share)) return;
    Json::Value data(Json::objectValue);
    data["share"] = share->name;
    if (share->snapshots != SnapshotBackend::Btrfs) {
        data["quotas"] = false;
        data["message"] =
            "The shared folder keeps its snapshots as plain directories; btrfs quota groups "
            "measure btrfs snapshots only.";
        return request.Answer(data);
    }
    const UniqueFd root(open(share->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return request.Fail(kAdminFailed, ErrnoText("cannot open " + share->path));
    btrfs::Qgroups qgroups;
    const int read = btrfs::ReadQgroups(root.get(), qgroups);
    if (read == ENOENT) {
        data["quotas"] = false;
        data["message"] =
            "btrfs quotas are off on the shared folder's file system, so the space each "
            "snapshot holds is not counted. To count it, run as root: btrfs quota enable " +
            share->path +
            " (the first count takes a while on a large volume; btrfs quota "
            "rescan -s " +
            share->path +
            " tells when it is done). Quotas cost some speed "
            "when snapshots are removed.";
        data["enable"] = "btrfs quota enable " + share->path;
        return request.Answer(data);
    }
    if (read != 0) {
        return request.Fail(kAdminFailed,
                            ErrnoText("cannot read the quota groups of " + share->path, read));
    }
    data["quotas"] = true;
    data["inconsistent"] = qgroups.inconsistent;
    data["rescanning"] = qgroups.rescanning;
    data["live"] = SpaceOf(root.get(), qgroups);

    std::vector<std::string> names;
    UniqueFd dir;
    if (const int errnum = ReadSnapshotNames(*share, names, dir)) {
        return request.Fail(kAdminFailed,
                            ErrnoText("cannot read " + SnapshotDirPath(*share), errnum));
    }
    Json::Value snapshots(Json::arrayValue);
    for (const std::string& name : names) {
        Json::Value item(Json::objectValue);
        item["name"] = name;
        // Below the share's "#snapshot", never through a link.
        const UniqueFd snapshot(
            dir.valid()
                ? openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                : -1);
        item["space"] = snapshot.valid() ? SpaceOf(snapshot.get(), qgroups) : Json::Value();
        snapshots.append(item);
    }
    data["snapshots"] = snapshots;
    request.Answer(data);
}

}  // namespace orva::admin
