// What btrfs quota groups say of the space a share's snapshots hold, read
// with the kernel's tree-search ioctl (BTRFS_IOC_TREE_SEARCH on the quota
// tree, as `btrfs qgroup show` reads it), which needs root. Each
// subvolume has its level-0 quota group, 0/<subvolume id>: `referenced`
// is all the data the subvolume reaches, `exclusive` what only it holds
// (what removing it would free). The figures are those of the last
// committed transaction.
#pragma once

#include <cstdint>
#include <map>

namespace orva::btrfs {

struct QgroupSpace {
    uint64_t referenced = 0;
    uint64_t exclusive = 0;
};

struct Qgroups {
    std::map<uint64_t, QgroupSpace> bySubvolume;  // level 0, by subvolume id
    // The kernel marks the figures inconsistent (until a rescan), or a
    // rescan is under way: they may be wrong for now.
    bool inconsistent = false;
    bool rescanning = false;
};

// Reads the quota groups of the file system `fd` lies on. 0; ENOENT when
// quotas are off there (no quota tree); otherwise an errno value.
int ReadQgroups(int fd, Qgroups& qgroups);

// The id of the subvolume whose root is `fd`.
int SubvolumeId(int fd, uint64_t& id);

}  // namespace orva::btrfs
