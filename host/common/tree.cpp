#include "common/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/unique_fd.h"

namespace orva {

namespace {

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

// Reads a directory whose descriptor it takes over; null with errno set,
// also when `fd` is the failed open's -1.
Dir OpenDir(UniqueFd fd) {
    Dir dir(fd.valid() ? fdopendir(fd.get()) : nullptr, closedir);
    if (dir) fd.release();
    return dir;
}

}  // namespace

int ReadNames(int dirFd, std::vector<std::string>& names) {
    Dir dir = OpenDir(UniqueFd(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!dir) return errno;
    while (true) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) return errno;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
}

int RemoveTree(int dirFd, const char* name) {
    const UniqueFd fd(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno != ENOTDIR && errno != ELOOP) return errno;
        return unlinkat(dirFd, name, 0) == 0 ? 0 : errno;
    }
    // A read-only directory in the tree (a snapshot copy keeps modes) must
    // not stop its owner from removing it. Where this fails, the unlink below says why.
    fchmod(fd.get(), S_IRWXU);
    std::vector<std::string> names;
    int first = ReadNames(fd.get(), names);
    for (const std::string& entry : names) {
        const int error = RemoveTree(fd.get(), entry.c_str());
        if (first == 0) first = error;
    }
    if (unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && first == 0) first = errno;
    return first;
}

}  // namespace orva
