// Thin wrappers around the kernel's btrfs interface, on file descriptors so
// that callers decide how each path is opened (and whether links are
// followed). Each returns 0 or an errno value.
#pragma once

#include <sys/stat.h>

#include <string>

namespace orva::btrfs {

// Sets `btrfs` to whether the file `fd` refers to lies on a btrfs file system.
int IsOnBtrfs(int fd, bool& btrfs);

// Whether `st`, of a file on btrfs, is the root directory of a subvolume:
// every subvolume's root has the same inode number.
bool IsSubvolumeRoot(const struct stat& st);
bool IsSubvolumeRoot(mode_t mode, ino_t ino);

// Sets `subvolume` to whether the entry `name` of the directory `dirFd`, not
// following a symbolic link, is the root of a btrfs subvolume.
int IsSubvolumeAt(int dirFd, const char* name, bool& subvolume);

// Makes a read-only snapshot of the subvolume whose root is `sourceFd` as
// the entry `name` of the directory `dirFd`, on the same file system.
int CreateReadOnlySnapshot(int sourceFd, int dirFd, const std::string& name);

// Deletes the subvolume that is the entry `name` of the directory `dirFd`.
int DeleteSubvolume(int dirFd, const std::string& name);

}  // namespace orva::btrfs
