#include "files/copy_item.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "common/random.h"
#include "common/tree.h"
#include "common/unique_fd.h"
#include "context/temporary_record.h"

namespace orva::files {

namespace {

// A temporary's name: hidden, and never one a restore's own target could
// have (the target is a name the version has).
int TemporaryName(std::string& name) {
    std::string hex;
    std::string error;
    errno = 0;
    if (!RandomHex(8, hex, error)) return errno != 0 ? errno : EIO;
    name = kTemporaryPrefix + hex;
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

// `temp` names the live folder (`toFolder`) the temporary is made in.
int CopyFile(int fromFolder, const std::string& name, int toFolder, TemporaryPlace temp,
             const std::string& toName, Taken taken, const PlaceCheck* check) {
    // O_NONBLOCK: should the name be a FIFO by now, the open must not wait
    // for a writer; what was opened is what counts.
    const UniqueFd from(
        openat(fromFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from.valid()) return errno;
    struct stat source {};
    if (fstat(from.get(), &source) != 0) return errno;
    if (!S_ISREG(source.st_mode)) return EINVAL;
    if (const int failed = TemporaryName(temp.name)) return failed;
    // Recorded until it is placed or removed, so that it is removed should
    // this process be killed in between.
    TemporaryNote note(temp);
    if (note.failed() != 0) return note.failed();
    const UniqueFd to(openat(toFolder, temp.name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid()) return errno;
    struct stat made {};
    if (fstat(to.get(), &made) != 0) {
        const int failed = errno;
        unlinkat(toFolder, temp.name.c_str(), 0);
        return failed;
    }
    note.Made(made);
    int failed = Fill(from.get(), to.get());
    // The mode after the data: a write clears the set-id bits.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (failed == 0 && (fchmod(to.get(), source.st_mode & 07777) != 0 ||
                        futimens(to.get(), times) != 0 || fsync(to.get()) != 0)) {
        failed = errno;
    }
    if (failed != 0) {
        unlinkat(toFolder, temp.name.c_str(), 0);
        return failed;
    }
    return Place(toFolder, temp.name, toName, taken, check);
}

int CopyLink(int fromFolder, const std::string& name, const struct stat& source, int toFolder,
             TemporaryPlace temp, const std::string& toName, Taken taken, const PlaceCheck* check) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(fromFolder, name.c_str(), target.data(), target.size());
    if (length < 0) return errno;
    if (static_cast<size_t>(length) >= target.size()) return ENAMETOOLONG;
    target.resize(static_cast<size_t>(length));
    if (const int failed = TemporaryName(temp.name)) return failed;
    TemporaryNote note(temp);
    if (note.failed() != 0) return note.failed();
    if (symlinkat(target.c_str(), toFolder, temp.name.c_str()) != 0) return errno;
    struct stat made {};
    int failed = fstatat(toFolder, temp.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (failed == 0) note.Made(made);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (failed == 0 && utimensat(toFolder, temp.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        failed = errno;
    }
    if (failed != 0) {
        unlinkat(toFolder, temp.name.c_str(), 0);
        return failed;
    }
    return Place(toFolder, temp.name, toName, taken, check);
}

class CopyRun {
public:
    CopyRun(const LiveFolder& to, CopyTally& tally, CopyFailure& failure,
            const CopyProgress& progress, const PlaceCheck& placeCheck)
        : root_(to.root),
          toNames_(to.names),
          tally_(tally),
          failure_(failure),
          progress_(progress),
          placeCheck_(placeCheck) {}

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
        const TemporaryPlace temp{root_, toNames_, ""};
        if (S_ISREG(source.st_mode)) {
            failed = CopyFile(fromFolder, name, toFolder, temp, toName, taken, check);
        } else if (S_ISLNK(source.st_mode)) {
            failed = CopyLink(fromFolder, name, source, toFolder, temp, toName, taken, check);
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

    // The item itself as a folder this run made and has not put in place
    // (under its temporary name); empty when there is none.
    const std::string& unplacedTop() const { return unplacedTop_; }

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
        // The item itself, when this run makes it, is filled under a
        // temporary name and renamed at the end: no name of the version's
        // ever shows a folder half written, even should this process be
        // killed (the record has the temporary removed then).
        std::string filled = toName;
        if (made && atTop()) {
            if (const int failed = TemporaryName(filled)) return Fail(failed);
            topNote_.emplace(TemporaryPlace{root_, toNames_, filled});
            if (topNote_->failed() != 0) return Fail(topNote_->failed());
        }
        if (made) {
            // 0700 while it fills: the version's own mode may keep even its
            // owner from writing in it.
            if (mkdirat(toFolder, filled.c_str(), 0700) != 0) return Fail(errno);
            if (atTop()) unplacedTop_ = filled;
            ++tally_.folders;
            to.reset(
                openat(toFolder, filled.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!to.valid()) return Fail(errno);
            struct stat opened {};
            if (fstat(to.get(), &opened) != 0) return Fail(errno);
            if (atTop()) topNote_->Made(opened);
        }
        std::vector<std::string> names;
        if (const int failed = ReadNames(from.get(), names)) return Fail(failed);
        // In a folder this run made, every name is new: one that is taken
        // meanwhile is someone else's and stays.
        const Taken inner = made ? Taken::Refuse : Taken::Merge;
        toNames_.push_back(filled);
        for (const std::string& entry : names) {
            at_.push_back(entry);
            if (!Entry(from.get(), entry, to.get(), entry, inner)) return false;
            at_.pop_back();
        }
        toNames_.pop_back();
        if (!made) return true;  // the live folder keeps its own mode and times
        const struct timespec times[2] = {source.st_atim, source.st_mtim};
        if (fchmod(to.get(), source.st_mode & 07777) != 0 || futimens(to.get(), times) != 0) {
            return Fail(errno);
        }
        if (!atTop()) return true;
        // A new folder replaces nothing: a name taken meanwhile is EEXIST.
        if (renameat2(toFolder, filled.c_str(), toFolder, toName.c_str(), RENAME_NOREPLACE) != 0) {
            return Fail(errno);
        }
        unplacedTop_.clear();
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

    const std::string& root_;
    // The live folder being written in, as names below the share's folder.
    std::vector<std::string> toNames_;
    CopyTally& tally_;
    CopyFailure& failure_;
    const CopyProgress& progress_;
    const PlaceCheck& placeCheck_;
    std::vector<std::string> at_;
    std::string unplacedTop_;
    // The item's temporary folder, recorded until the run ends (after
    // CopyItem removed it, should it not be placed).
    std::optional<TemporaryNote> topNote_;
};

}  // namespace

bool CopyItem(int fromFolder, const std::string& name, int toFolder, const LiveFolder& to,
              const std::string& toName, Taken taken, CopyTally& tally, CopyFailure& failure,
              const CopyProgress& progress, const PlaceCheck& placeCheck) {
    CopyRun run(to, tally, failure, progress, placeCheck);
    if (run.Entry(fromFolder, name, toFolder, toName, taken)) return true;
    if (!run.unplacedTop().empty()) RemoveTree(toFolder, run.unplacedTop().c_str());
    return false;
}

}  // namespace orva::files
