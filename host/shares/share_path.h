// Paths in the share namespace: "/share/dir/file". Shared by the privilege
// check and path resolution so that both read a path the same way.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace orva {

// Splits `path` into the share name and the components below it. Empty
// components ("//") are skipped. Returns the file-manager error (kWfmOk on
// success): kWfmBadPath for an empty path, one without a leading "/" or
// with a NUL byte; kWfmDotComponent for a "." or ".." component;
// kWfmUnknownShare when no share is named.
int SplitSharePath(const std::string& path, std::string& share, std::vector<std::string>& below);

// What `user` may do on `share`: an entry "none" for the user wins over any
// grant; otherwise the best of the user's own grant and those of their
// groups (primary or supplementary); no entry means no access.
Access AccessOf(const Config& config, const UserEntry& user, const ShareEntry& share);

}  // namespace orva
