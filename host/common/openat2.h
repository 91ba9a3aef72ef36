// openat2(2), the one lookup the host confines with: the resolve rules
// (RESOLVE_BENEATH and the like) are the caller's, and a lookup that a
// rename raced (EAGAIN) is tried again.
#pragma once

#include <cstdint>
#include <string>

namespace orva {

// `relative` opened below the directory `dirFd` with `flags` (O_CLOEXEC
// added) under `resolve`: the descriptor, or -1 with errno set.
int Openat2(int dirFd, const std::string& relative, int flags, uint64_t resolve);

}  // namespace orva
