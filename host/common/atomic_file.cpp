/*
 * Replaces and reads whole files. A replacement is built under a temporary name, and rename puts
 * it in place only after its owner, mode, content and flush have all succeeded. `ok` carries the
 * first failure past the remaining steps to the common cleanup.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "common/fd_io.h"
#include "common/text.h"

#include <cerrno>
#include <cstring>
#include <random>

namespace orva {

namespace {

std::string ErrorText(const std::string& what, const std::string& path) {
    return ErrnoText(what + " " + path);
}

// "a.conf" gives ".", "/a.conf" gives "/", and "/etc/a.conf" gives "/etc".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& content, mode_t mode,
                 std::string& error) {
    std::random_device random;
    // Beside the target, because rename cannot cross file systems. O_EXCL makes the open fail if
    // the name is already taken.
    const std::string temporary =
        path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(random());
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        error = ErrorText("cannot create", temporary);
        return false;
    }
    struct stat old;
    bool ok = true;
    // The owner is set before the mode, since a change of owner can clear set-id bits.
    if (stat(path.c_str(), &old) == 0 && fchown(fd, old.st_uid, old.st_gid) != 0) {
        error = ErrorText("cannot keep the owner of", path);
        ok = false;
    }
    // The mode is set explicitly: open() applies the process's umask.
    if (ok && fchmod(fd, mode) != 0) {
        error = ErrorText("cannot set the mode of", temporary);
        ok = false;
    }
    if (ok && !WriteAll(fd, content)) {
        error = ErrorText("cannot write", temporary);
        ok = false;
    }
    if (ok && fsync(fd) != 0) {
        error = ErrorText("cannot flush", temporary);
        ok = false;
    }
    // Closed even after a failure, but a close error is reported only if no earlier one was.
    if (close(fd) != 0 && ok) {
        error = ErrorText("cannot close", temporary);
        ok = false;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        error = ErrorText("cannot replace", path);
        ok = false;
    }
    if (!ok) {
        unlink(temporary.c_str());
        return false;
    }
    // The rename is durable only once the directory entry is on disk.
    const std::string directory = DirectoryOf(path);
    // A failure from here on returns false although `path` already has the new content.
    const int dirfd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0 || fsync(dirfd) != 0) {
        error = ErrorText("cannot flush directory", directory);
        if (dirfd >= 0) close(dirfd);
        return false;
    }
    close(dirfd);
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& content, bool& missing,
                   std::string& error) {
    missing = false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        error = ErrorText("cannot open", path);
        return false;
    }
    content.clear();
    const bool read = ReadToEnd(fd, content);
    // The message is built before close, which could change errno.
    if (!read) error = ErrorText("cannot read", path);
    close(fd);
    return read;
}

}  // namespace orva
