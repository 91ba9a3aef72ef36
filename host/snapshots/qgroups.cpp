/*
 * Reads btrfs quota figures through ioctls on an open descriptor. ReadQgroups pages through the
 * quota tree and passes each item to Take, which files it in the caller's Qgroups; SubvolumeId
 * gives the number under which a subvolume's figures are found in bySubvolume.
 */
#include "snapshots/qgroups.h"

#include <endian.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace orva::btrfs {

namespace {

// Level-0 quota groups have nothing in the id's top 16 bits.
constexpr int kLevelShift = 48;

// Copies the bytes out because an item may start at an unaligned place in the buffer; the values
// on disk are little-endian.
uint64_t Le64(const char* at) {
    uint64_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return le64toh(value);
}

void Take(const btrfs_ioctl_search_header& header, const char* item, Qgroups& qgroups) {
    // Items of another type, too short, or of a higher level are passed over. An id of
    // 0x0001000000000005 shifts down to 1, so it is not taken for subvolume 5.
    if (header.type == BTRFS_QGROUP_STATUS_KEY &&
        header.len >= offsetof(btrfs_qgroup_status_item, rescan)) {
        const uint64_t flags = Le64(item + offsetof(btrfs_qgroup_status_item, flags));
        qgroups.inconsistent = (flags & BTRFS_QGROUP_STATUS_FLAG_INCONSISTENT) != 0;
        qgroups.rescanning = (flags & BTRFS_QGROUP_STATUS_FLAG_RESCAN) != 0;
    } else if (header.type == BTRFS_QGROUP_INFO_KEY && (header.offset >> kLevelShift) == 0 &&
               header.len >= sizeof(btrfs_qgroup_info_item)) {
        QgroupSpace& space = qgroups.bySubvolume[header.offset];
        space.referenced = Le64(item + offsetof(btrfs_qgroup_info_item, rfer));
        space.exclusive = Le64(item + offsetof(btrfs_qgroup_info_item, excl));
    }
}

}  // namespace

// Clears `qgroups` first; a failure midway leaves in it what was read so far.
int ReadQgroups(int fd, Qgroups& qgroups) {
    qgroups = Qgroups();
    btrfs_ioctl_search_args args{};
    btrfs_ioctl_search_key& key = args.key;
    key.tree_id = BTRFS_QUOTA_TREE_OBJECTID;
    // Status, limit and info items all have object id 0; the keys are
    // compared whole (object id, type, offset), so each further search
    // starts just past the last key read.
    key.min_objectid = 0;
    key.max_objectid = 0;
    key.min_type = BTRFS_QGROUP_STATUS_KEY;
    key.max_type = BTRFS_QGROUP_INFO_KEY;
    key.min_offset = 0;
    key.max_offset = UINT64_MAX;
    key.min_transid = 0;
    key.max_transid = UINT64_MAX;
    while (true) {
        // The kernel overwrites nr_items with the count it returned, so the limit is set anew for
        // each search.
        key.nr_items = 4096;
        if (ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) != 0) return errno;
        if (key.nr_items == 0) return 0;
        size_t at = 0;
        btrfs_ioctl_search_header header{};
        for (uint32_t i = 0; i < key.nr_items; ++i) {
            if (at + sizeof header > sizeof args.buf) return EIO;
            std::memcpy(&header, args.buf + at, sizeof header);
            at += sizeof header;
            if (at + header.len > sizeof args.buf) return EIO;
            Take(header, args.buf + at, qgroups);
            at += header.len;
        }
        // `header` still holds the last key read. After offset 256 the next search starts at 257;
        // after UINT64_MAX adding 1 would wrap to 0 and repeat the type, so the search moves to
        // the next type instead.
        if (header.offset == UINT64_MAX) {
            if (header.type >= BTRFS_QGROUP_INFO_KEY) return 0;
            key.min_type = header.type + 1;
            key.min_offset = 0;
        } else {
            key.min_type = header.type;
            key.min_offset = header.offset + 1;
        }
    }
}

int SubvolumeId(int fd, uint64_t& id) {
    btrfs_ioctl_ino_lookup_args args{};
    args.treeid = 0;  // the subvolume of `fd`
    args.objectid = BTRFS_FIRST_FREE_OBJECTID;
    // The kernel replaces the zero treeid with the id it resolved.
    if (ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) != 0) return errno;
    id = args.treeid;
    return 0;
}

}  // namespace orva::btrfs
