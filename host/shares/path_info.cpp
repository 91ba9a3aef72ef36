/*
 * Turns a share path into its share name and components, then into a real path under the share's
 * configured root. PathInfoFactory::create relies on SplitSharePath to reject dot components,
 * which is what keeps its plain joining of strings inside that root.
 */
#include <exception>
#include <utility>

#include <orva/wfm.h>

#include "context/process_context.h"
#include "shares/share_path.h"
#include "wfm/c_boundary.h"
#include "wfm/wfm_error.h"

namespace orva {

// On an error the outputs may be partly filled: "/docs/a/.." leaves "docs" and "a" behind.
int SplitSharePath(const std::string& path, std::string& share, std::vector<std::string>& below) {
    share.clear();
    below.clear();
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
        return kWfmBadPath;
    }
    size_t start = 1;
    // For "/docs//a/b", start goes 1, 6, 7, 9 and then 11, past the size of 10; the empty part at
    // 6 is skipped, giving "docs" with "a" and "b".
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        if (part == "." || part == "..") return kWfmDotComponent;
        if (share.empty()) {
            share = part;
        } else {
            below.push_back(part);
        }
    }
    return share.empty() ? kWfmUnknownShare : kWfmOk;
}

}  // namespace orva

// Resolution is textual: the result always lies inside the share's root,
// and nothing on disk is looked at. Symbolic links are left to the caller,
// whose own file-system calls, made as the user, decide what they reach.
int PathInfoFactory::create(const char* user, std::string path, PathInfo& info) {
    using namespace orva;
    return CBoundary(0, [&]() -> int {
        if (!ArgumentsGiven(user)) return 0;
        std::string shareName;
        std::vector<std::string> below;
        const int error = SplitSharePath(path, shareName, below);
        if (error != kWfmOk) {
            SetWfmError(error);
            return 0;
        }
        const ShareEntry* share = CurrentConfig().FindShare(shareName);
        if (share == nullptr) {
            SetWfmError(kWfmUnknownShare);
            return 0;
        }
        // Filled aside and moved at the end, so `info` stays untouched on failure.
        PathInfo resolved;
        resolved.path = path;
        resolved.sharePath = "/" + shareName;
        resolved.shareName = shareName;
        resolved.shareRealPath = share->path;
        // With root "/srv/docs", "a" and "b" give "/a/b" and "/srv/docs/a/b"; for the share itself
        // both this and the file name stay empty.
        for (const std::string& part : below) resolved.relativePath += "/" + part;
        resolved.realPath = share->path + resolved.relativePath;
        resolved.fileName = below.empty() ? std::string() : below.back();
        info = std::move(resolved);
        return 1;
    });
}
