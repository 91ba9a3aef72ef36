// Files and folders the host acts on as root, checked before it does, as
// sshd's StrictModes checks a user's keys: whoever may write one decides
// who runs as whom, or what code root runs.
#pragma once

#include <string>

namespace orva {

// Whether the file or folder at `path` is safe to act on: owned by root or by
// the user running this, writable by no one else, and, when it holds
// `secret`s, readable by no one else either. False with `error` naming the
// file, what is wrong and the command that mends it.
bool IsSafeFile(const std::string& path, bool secret, std::string& error);

}  // namespace orva
