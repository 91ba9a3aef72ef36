// Directory trees walked through descriptors: each step opens one name
// below a directory already held, with O_NOFOLLOW, so that a link planted
// in the tree (or swapped in while the walk runs) never takes it elsewhere.
#pragma once

#include <string>
#include <vector>

namespace orva {

// The names in the directory `dirFd` but "." and "..", read whole before
// anything changes the directory. 0, or the errno of the failure.
int ReadNames(int dirFd, std::vector<std::string>& names);

// Removes the entry `name` of `dirFd` (AT_FDCWD for a path) and, when it
// is a directory, everything below it; no link is followed. What cannot be
// removed stays and the rest still goes. 0, or the errno of the first
// failure.
int RemoveTree(int dirFd, const char* name);

}  // namespace orva
