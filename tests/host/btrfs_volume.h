// A real btrfs file system on a loop device, made for one test and removed
// after it, also when the test fails.
//
// It needs root, a loop device and mkfs.btrfs. Where they are missing a
// test skips with the reason; but when ORVA_REQUIRE_BTRFS=1 is set (the
// test script sets it when run as root, as in CI) it fails instead, so a
// machine that should run these tests can never pass them by skipping.
#pragma once

#include <memory>
#include <string>

namespace orva::testing {

class BtrfsVolume {
public:
    // Null, with `reason` set, when no volume can be made here.
    static std::unique_ptr<BtrfsVolume> Create(std::string& reason);
    ~BtrfsVolume();
    BtrfsVolume(const BtrfsVolume&) = delete;
    BtrfsVolume& operator=(const BtrfsVolume&) = delete;

    // The mount point: an empty btrfs file system, owned by root, mode 0755.
    const std::string& root() const { return mountPoint_; }

    // Creates a subvolume at `path` (inside root()); false with `error` set.
    static bool CreateSubvolume(const std::string& path, std::string& error);

    // The volume as a crash at this moment would leave it: a copy of its
    // image as the device holds it (what was written to it, not what the
    // page cache holds for it), mounted on a loop device of its own, which
    // replays its log as a mount after a crash does. Null, with `reason`
    // set, when it cannot be made.
    std::unique_ptr<BtrfsVolume> CrashCopy(std::string& reason) const;

private:
    BtrfsVolume() = default;
    static std::unique_ptr<BtrfsVolume> MakeDirectory(std::string& reason);
    std::string image() const;
    bool AttachAndMount(bool format, std::string& reason);
    std::string directory_;  // holds the image and the mount point
    std::string loopDevice_;
    std::string mountPoint_;
    bool mounted_ = false;
};

// Whether a missing volume must fail the test rather than skip it.
bool BtrfsRequired();

}  // namespace orva::testing

// In a fixture's SetUp: makes `volume` or skips (or fails) with the reason.
#define ORVA_MAKE_BTRFS_OR_SKIP(volume)                               \
    do {                                                              \
        std::string orva_reason_;                                     \
        volume = ::orva::testing::BtrfsVolume::Create(orva_reason_);  \
        if (!volume) {                                                \
            if (::orva::testing::BtrfsRequired()) {                   \
                FAIL() << "btrfs is required here: " << orva_reason_; \
            }                                                         \
            GTEST_SKIP() << "no btrfs volume: " << orva_reason_;      \
        }                                                             \
    } while (0)
