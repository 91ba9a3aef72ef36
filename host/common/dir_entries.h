// The names in an open directory, read straight with getdents64.
//
// fdopendir and readdir cost three calls before the first read (an fstat
// and two fcntl: that it is a directory, readable, and closed on exec,
// which the caller's open already made sure of), and an allocation; a
// listing that runs on every request ("history" of one snapshot, where a
// request's every call counts) reads the entries itself instead.
#pragma once

#include <functional>

namespace orva {

// Calls `each(name, type)` for every entry of `dirFd` but "." and "..",
// from its current offset to the end, `type` as d_type has it (DT_UNKNOWN
// where the file system does not tell). `dirFd` was opened O_RDONLY |
// O_DIRECTORY. 0, or the errno of the read that failed.
int ForEachEntry(int dirFd, const std::function<void(const char* name, unsigned char type)>& each);

}  // namespace orva
