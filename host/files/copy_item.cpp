#include "files/copy_item.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/random.h"
#include "common/tree.h"
#include "common/unique_fd.h"

namespace orva::files {

namespace {

// A temporary's name: hidden, and never one a restore's own target could
// have (the target is a name the version has).
int TemporaryName(std::string& name) {
    std::string hex;
    std::string error;
    errno = 0;
    if (!RandomHex(8, hex, error)) return errno != 0 ? errno : EIO;
    name = ".orva-restore-" + hex;
    return 0;
}

// Renames the finished temporary `temp` of `folder` to `name`, once
// `check` (when given) lets it, or removes it when that fails.
int Place(int folder, const std::string& temp, const std::string& name, Taken taken,
          const PlaceCheck* check) {
    const unsigned flags = taken == Taken::Refuse ? RENAME_NOREPLACE : 0;
    int failed = check != nullptr && *check ? (*check)() : 0;
    if (failed == 0) {
        if (renameat2(folder, temp.c_str(), folder, name.c_str(), flags) == 0) return 0;
        failed = errno;
    }
    unlinkat(folder, temp.c_str(), 0);
    return failed;
}

// The blocks shared where the file system can (btrfs, XFS), else copied
// in the kernel.
int Fill(int from, int to) {
    if (ioctl(to, FICLONE, from) == 0) return 0;
    if (errno != EXDEV && errno != EOPNOTSUPP && errno != EINVAL) return errno;
    while (true) {
        const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, SSIZE_MAX, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0) return errno;
        if (copied == 0) return 0;
    }
}

int CopyFile(int fromFolder, const std::string& name, int toFolder, const std::string& toName,
             Taken taken, const PlaceCheck* check) {
    // O_NONBLOCK: should the name be a FIFO by now, the open must not wait
    // for a writer; what was opened is what counts.
    const UniqueFd from(
        openat(fromFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from.valid()) return errno;
    struct stat source {};
    if (fstat(from.get(), &source) != 0) return errno;
    if (!S_ISREG(source.st_mode)) return EINVAL;
    std::string temp;
    if (const int failed = TemporaryName(temp)) return failed;
    const UniqueFd to(
        openat(toFolder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid()) return errno;
    int failed = Fill(from.get(), to.get());
    // The mode after the data: a write clears the set-id bits.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (failed == 0 && (fchmod(to.get(), source.st_mode & 07777) != 0 ||
                        futimens(to.get(), times) != 0 || fsync(to.get()) != 0)) {
        failed = errno;
    }
    if (failed != 0) {
        unlinkat(toFolder, temp.c_str(), 0);
        return failed;
    }
    return Place(toFolder, temp, toName, taken, check);
}

int CopyLink(int fromFolder, const std::string& name, const struct stat& source, int toFolder,
             const std::string& toName, Taken taken, const PlaceCheck* check) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(fromFolder, name.c_str(), target.data(), target.size());
    if (length < 0) return errno;
    if (static_cast<size_t>(length) >= target.size()) return ENAMETOOLONG;
    target.resize(static_cast<size_t>(length));
    std::string temp;
    if (const int failed = TemporaryName(temp)) return failed;
    if (symlinkat(target.c_str(), toFolder, temp.c_str()) != 0) return errno;
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (utimensat(toFolder, temp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        const int failed = errno;
        unlinkat(toFolder, temp.c_str(), 0);
        return failed;
    }
    return Place(toFolder, temp, toName, taken, check);
}

class CopyRun {
public:
    CopyRun(CopyTally& tally, CopyFailure& failure, const CopyProgress& progress,
            const PlaceCheck& placeCheck)
        : tally_(tally), failure_(failure), progress_(progress), placeCheck_(placeCheck) {}

    bool Entry(int fromFolder, const std::string& name, int toFolder, const std::string& toName,
               Taken taken) {
        struct stat source {};
        if (fstatat(fromFolder, name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
            return Fail(errno);
        }
        if (S_ISDIR(source.st_mode)) {
            return Folder(fromFolder, name, source, toFolder, toName, taken);
        }
        int failed = 0;
        // Only the item itself is checked: entries of a folder go into it.
        const PlaceCheck* check = atTop() ? &placeCheck_ : nullptr;
        if (S_ISREG(source.st_mode)) {
            failed = CopyFile(fromFolder, name, toFolder, toName, taken, check);
        } else if (S_ISLNK(source.st_mode)) {
            failed = CopyLink(fromFolder, name, source, toFolder, toName, taken, check);
        } else {
            // Sockets, FIFOs and devices hold no data to restore.
            return atTop() ? Fail(EINVAL) : true;
        }
        // rename(2) puts no file over a folder.
        if (failed == EISDIR && taken == Taken::Merge) return WrongType();
        if (failed != 0) return Fail(failed);
        ++tally_.files;
        if (progress_ && !progress_(tally_)) return Fail(ECANCELED);
        return true;
    }

    // Whether the item itself is a folder this run made.
    bool madeTop() const { return madeTop_; }

private:
    bool atTop() const { return at_.empty(); }

    bool Folder(int fromFolder, const std::string& name, const struct stat& source, int toFolder,
                const std::string& toName, Taken taken) {
        const UniqueFd from(
            openat(fromFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!from.valid()) return Fail(errno);
        UniqueFd to;
        if (taken == Taken::Merge) {
            to.reset(
                openat(toFolder, toName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!to.valid() && (errno == ENOTDIR || errno == ELOOP)) return WrongType();
            if (!to.valid() && errno != ENOENT) return Fail(errno);
        }
        const bool made = !to.valid();
        if (made) {
            // 0700 while it fills: the version's own mode may keep even its
            // owner from writing in it.
            if (mkdirat(toFolder, toName.c_str(), 0700) != 0) return Fail(errno);
            if (atTop()) madeTop_ = true;
            ++tally_.folders;
            to.reset(
                openat(toFolder, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!to.valid()) return Fail(errno);
        }
        std::vector<std::string> names;
        if (const int failed = ReadNames(from.get(), names)) return Fail(failed);
        // In a folder this run made, every name is new: one that is taken
        // meanwhile is someone else's and stays.
        const Taken inner = made ? Taken::Refuse : Taken::Merge;
        for (const std::string& entry : names) {
            at_.push_back(entry);
            if (!Entry(from.get(), entry, to.get(), entry, inner)) return false;
            at_.pop_back();
        }
        if (!made) return true;  // the live folder keeps its own mode and times
        const struct timespec times[2] = {source.st_atim, source.st_mtim};
        if (fchmod(to.get(), source.st_mode & 07777) != 0 || futimens(to.get(), times) != 0) {
            return Fail(errno);
        }
        return true;
    }

    bool Fail(int errnum) {
        failure_.errnum = errnum;
        failure_.at = at_;
        return false;
    }

    bool WrongType() {
        failure_.wrongType = true;
        return Fail(EEXIST);
    }

    CopyTally& tally_;
    CopyFailure& failure_;
    const CopyProgress& progress_;
    const PlaceCheck& placeCheck_;
    std::vector<std::string> at_;
    bool madeTop_ = false;
};

}  // namespace

bool CopyItem(int fromFolder, const std::string& name, int toFolder, const std::string& toName,
              Taken taken, CopyTally& tally, CopyFailure& failure, const CopyProgress& progress,
              const PlaceCheck& placeCheck) {
    CopyRun run(tally, failure, progress, placeCheck);
    if (run.Entry(fromFolder, name, toFolder, toName, taken)) return true;
    if (run.madeTop()) RemoveTree(toFolder, toName.c_str());
    return false;
}

}  // namespace orva::files
