// The subvolume test. On a `directory` share nothing is a subvolume, so the
// share's own layout stands in for one: its root and each directory directly
// inside its "#snapshot". Everything else gets the real btrfs test. Both
// run as the process's current identity, as the user's own stat would.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <string>

#include <orva/share.h>
#include <orva/wfm.h>

#include "base/unique_fd.h"
#include "context/process_context.h"
#include "snapshots/btrfs.h"
#include "snapshots/snapshot_dir.h"
#include "wfm/c_boundary.h"
#include "wfm/wfm_error.h"

namespace orva {

namespace {

// `path` with runs of "/" made one and without a trailing "/", so that the
// spellings of one path compare equal. Nothing on disk is looked at.
std::string Tidy(const std::string& path) {
    std::string tidy;
    for (const char c : path) {
        if (c == '/' && !tidy.empty() && tidy.back() == '/') continue;
        tidy += c;
    }
    if (tidy.size() > 1 && tidy.back() == '/') tidy.pop_back();
    return tidy;
}

// The configured share whose root is `path` or holds it, the innermost one
// when shares nest; `below` is the rest of `path` after the root and "/".
const ShareEntry* ShareHolding(const Config& config, const std::string& path, std::string& below) {
    const ShareEntry* holding = nullptr;
    for (const ShareEntry& share : config.shares) {
        const std::string& root = share.path;
        const bool inside = path.compare(0, root.size(), root) == 0 &&
                            (path.size() == root.size() || path[root.size()] == '/');
        if (inside && (holding == nullptr || root.size() > holding->path.size())) {
            holding = &share;
        }
    }
    if (holding != nullptr) {
        below = path.size() > holding->path.size() ? path.substr(holding->path.size() + 1)
                                                   : std::string();
    }
    return holding;
}

int Failed(int errnum, const char* path) {
    SetWfmError(WfmParseErrnoToError(errnum, path, "examine"));
    return -1;
}

int DirectoryRule(const std::string& path, const std::string& below) {
    const std::string prefix = std::string(kSnapshotDirName) + "/";
    const bool snapshot =
        below.compare(0, prefix.size(), prefix) == 0 && IsSnapshotName(below.substr(prefix.size()));
    struct stat st;
    // A snapshot entry is examined without following a link, as a listing
    // does; the root is the configured path, links and all.
    const int result = snapshot ? lstat(path.c_str(), &st) : stat(path.c_str(), &st);
    if (result != 0) return Failed(errno, path.c_str());
    return (below.empty() || snapshot) && S_ISDIR(st.st_mode) ? 1 : 0;
}

int BtrfsTest(const char* path) {
    // O_PATH needs no read permission on the path, only what stat needs.
    const UniqueFd fd(open(path, O_PATH | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return Failed(errno, path);
    bool onBtrfs = false;
    if (const int error = btrfs::IsOnBtrfs(fd.get(), onBtrfs)) return Failed(error, path);
    return onBtrfs && btrfs::IsSubvolumeRoot(st) ? 1 : 0;
}

}  // namespace

}  // namespace orva

extern "C" int ORVABtrfsIsSubVol(const char* path) {
    using namespace orva;
    return CBoundary(-1, [&]() -> int {
        if (!ArgumentsGiven(path)) return -1;
        if (*path == '\0') {
            SetWfmError(kWfmBadPath);
            return -1;
        }
        const std::string tidy = Tidy(path);
        std::string below;
        const ShareEntry* share = ShareHolding(CurrentConfig(), tidy, below);
        if (share != nullptr && share->snapshots == SnapshotBackend::Directory) {
            return DirectoryRule(tidy, below);
        }
        return BtrfsTest(path);
    });
}
