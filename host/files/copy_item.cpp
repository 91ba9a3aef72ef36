#include "files/copy_item.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "common/acl.h"
#include "common/random.h"
#include "common/tree.h"
#include "context/temporary_record.h"
#include "snapshots/btrfs.h"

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
// in the kernel (`cloned` false: data was written).
int Fill(int from, int to, bool& cloned) {
    cloned = ioctl(to, FICLONE, from) == 0;
    if (cloned) return 0;
    if (errno != EXDEV && errno != EOPNOTSUPP && errno != EINVAL) return errno;
    while (true) {
        const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, SSIZE_MAX, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0) return errno;
        if (copied == 0) return 0;
    }
}

// Writes the file `name` of `fromFolder` as `as` in `toFolder` (an empty
// `as`: unnamed, O_TMPFILE, to be linked once whole), with the snapshot's
// mode and times, and leaves it open in `written` for the sync that may
// come before its rename or link; `cloned` tells whether all of its data
// came by a clone.
int CopyFile(int fromFolder, const std::string& name, int toFolder, const std::string& as,
             UniqueFd& written, bool& cloned) {
    // O_NONBLOCK: should the name be a FIFO by now, the open must not wait
    // for a writer; what was opened is what counts.
    const UniqueFd from(
        openat(fromFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from.valid()) return errno;
    struct stat source {};
    if (fstat(from.get(), &source) != 0) return errno;
    if (!S_ISREG(source.st_mode)) return EINVAL;
    UniqueFd to(as.empty() ? openat(toFolder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
                           : openat(toFolder, as.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid()) return errno;
    int failed = Fill(from.get(), to.get(), cloned);
    // The mode after the data: a write clears the set-id bits.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (failed == 0 && fchmod(to.get(), source.st_mode & 07777) != 0) failed = errno;
    // The mode alone would grant the file's group an ACL's mask.
    if (failed == 0) failed = CopyAcls(from.get(), to.get(), false);
    if (failed == 0 && futimens(to.get(), times) != 0) failed = errno;
    if (failed != 0) {
        if (!as.empty()) unlinkat(toFolder, as.c_str(), 0);
        return failed;
    }
    written = std::move(to);
    return 0;
}

// Makes the link `name` of `fromFolder` as `as` in `toFolder`, with the
// snapshot's times.
int CopyLink(int fromFolder, const std::string& name, const struct stat& source, int toFolder,
             const std::string& as) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(fromFolder, name.c_str(), target.data(), target.size());
    if (length < 0) return errno;
    if (static_cast<size_t>(length) >= target.size()) return ENAMETOOLONG;
    target.resize(static_cast<size_t>(length));
    if (symlinkat(target.c_str(), toFolder, as.c_str()) != 0) return errno;
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (utimensat(toFolder, as.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        const int failed = errno;
        unlinkat(toFolder, as.c_str(), 0);
        return failed;
    }
    return 0;
}

// How many files and links wait under their temporaries for one sync at
// most: what a crash may leave behind, against the cost of each sync. A
// merge of 10,000 small files took 1.35 s with 1,000, 1.85 s with 100 (the
// record of the temporaries, context/temporary_record.h, costs the same
// per change whatever it holds).
constexpr size_t kWaitingLimit = 1000;

// Every name a restore writes shows the whole item or nothing, after a
// crash too, and at the least cost per file: a file or link that goes
// into a folder in sight (the live folder of the item, a folder a merge
// goes into) is written under a temporary name and waits (on btrfs a
// file that takes a free name is written unnamed and linked under it at
// once, see Linked); the batch is synced once where it needs it and then
// renamed into place (a sync and a rename per file were most of what a
// small file's restore cost on btrfs, some 1.4 ms and 50 us against 60 us
// for the rest). A folder
// this run makes is made under a temporary name, filled with every entry
// under its own name (none of them in sight yet), synced where it needs
// it, and only then renamed to its name: one rename for all of it.
//
// What needs the sync: data written, and any file system but btrfs. On
// btrfs a file whose every byte came by a whole-file clone is metadata
// alone: extent items that point at blocks already on disk (the kernel
// waits for the source's writes before it clones, and an inline extent
// goes into the tree, or into a page the clone waits for). So are its
// mode, ACLs and times, a link, a folder and the rename, and btrfs
// commits metadata in transactions, each whole, one after another: a
// crash keeps the rename only with everything done before it. An fsync
// of another file or of the folder meanwhile changes nothing: the log it
// writes takes a file it names whole (a new file with all its extent
// items; a clone makes the next fsync copy them all). A file copied
// (copy_file_range, where the clone is refused) holds data that a commit
// does not wait for, and elsewhere nothing is known to order the data
// and the metadata before the rename: those are synced (the crash test
// of copy_item_test.cpp sees a copied file not synced show empty). The
// sync of a batch of four clones of 64 MiB cost 2.5 ms, five times the
// rest of their restore.
//
// Each temporary in sight is recorded while it exists
// (context/temporary_record.h), so that the daemon removes it should this
// process be killed before it is placed; the record is a stack, so notes
// end in the reverse of the order they began in: a batch waits only while
// no folder is being made beside it.
class CopyRun {
public:
    CopyRun(int toFolder, const LiveFolder& to, CopyTally& tally, CopyFailure& failure,
            const CopyProgress& progress, const PlaceCheck& placeCheck)
        : root_(to.root),
          toNames_(to.names),
          tally_(tally),
          failure_(failure),
          progress_(progress),
          placeCheck_(placeCheck),
          btrfs_(OnBtrfs(toFolder)) {}

    bool Entry(int fromFolder, const std::string& name, int toFolder, const std::string& toName,
               Taken taken) {
        struct stat source {};
        if (fstatat(fromFolder, name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
            return Fail(errno);
        }
        if (S_ISDIR(source.st_mode)) {
            return Folder(fromFolder, name, source, toFolder, toName, taken);
        }
        if (!S_ISREG(source.st_mode) && !S_ISLNK(source.st_mode)) {
            // Sockets, FIFOs and devices hold no data to restore.
            return atTop() ? Fail(EINVAL) : true;
        }
        if (S_ISREG(source.st_mode) && !hidden_ && taken == Taken::Refuse && btrfs_) {
            return Linked(fromFolder, name, toFolder, toName);
        }
        std::string as = toName;
        std::unique_ptr<TemporaryNote> note;
        if (!hidden_) {
            if (const int failed = TemporaryName(as)) return Fail(failed);
            note = std::make_unique<TemporaryNote>(TemporaryPlace{root_, toNames_, as});
            if (note->failed() != 0) return Fail(note->failed());
        }
        UniqueFd written;
        bool cloned = false;
        int failed = S_ISREG(source.st_mode)
                         ? CopyFile(fromFolder, name, toFolder, as, written, cloned)
                         : CopyLink(fromFolder, name, source, toFolder, as);
        // Its identity for the record: none to look up without one.
        if (failed == 0 && note && note->recorded()) {
            struct stat made {};
            const int looked = written.valid()
                                   ? fstat(written.get(), &made)
                                   : fstatat(toFolder, as.c_str(), &made, AT_SYMLINK_NOFOLLOW);
            if (looked != 0) {
                failed = errno;
                unlinkat(toFolder, as.c_str(), 0);
            } else {
                note->Made(made);
            }
        }
        if (failed != 0) return Fail(failed);
        ++tally_.files;
        const bool unsynced = written.valid() && !(cloned && btrfs_);
        if (hidden_ && unsynced) ++hiddenUnsynced_;
        if (!hidden_) {
            // Only the item itself is checked: entries of a folder go into it.
            waiting_.push_back({toFolder, std::move(as), toName, taken,
                                atTop() ? &placeCheck_ : nullptr, at_, std::move(note)});
            if (unsynced) {
                ++waitingFiles_;
                if (!syncWith_.valid()) syncWith_ = std::move(written);
            }
        }
        if (progress_ && !progress_(tally_)) return Fail(ECANCELED);
        return waiting_.size() < kWaitingLimit || PlaceWaiting();
    }

    // Puts what waits under its temporaries in place: the files that need
    // it synced once (fsync for one file, else syncfs, which syncs the
    // volume and so every file of the batch), and only then renamed. The
    // folders the names go into are held open until then by the calls that
    // write into them, each of which places the batch before it returns.
    bool PlaceWaiting() {
        int synced = 0;
        if (waitingFiles_ == 1 && fsync(syncWith_.get()) != 0) synced = errno;
        if (waitingFiles_ > 1 && syncfs(syncWith_.get()) != 0) synced = errno;
        if (synced != 0) {
            Discard();
            return Fail(synced);
        }
        syncWith_.reset();
        waitingFiles_ = 0;
        int failed = 0;
        size_t placed = 0;
        for (; placed < waiting_.size() && failed == 0; ++placed) {
            const Waiting& item = waiting_[placed];
            failed = Place(item.folder, item.temp, item.name, item.taken, item.check);
            if (failed != 0) at_ = item.at;  // the failure is told where it was
        }
        const Taken taken = failed != 0 ? waiting_[placed - 1].taken : Taken::Refuse;
        for (size_t i = placed; i < waiting_.size(); ++i) {
            unlinkat(waiting_[i].folder, waiting_[i].temp.c_str(), 0);
        }
        EndNotes();
        // rename(2) puts no file over a folder.
        if (failed == EISDIR && taken == Taken::Merge) return WrongType();
        return failed == 0 || Fail(failed);
    }

    // Removes what waits under its temporaries: the run failed.
    void Discard() {
        for (const Waiting& item : waiting_) unlinkat(item.folder, item.temp.c_str(), 0);
        EndNotes();
        syncWith_.reset();
        waitingFiles_ = 0;
    }

private:
    // A file or link written under its temporary, waiting for its rename.
    struct Waiting {
        int folder;  // where it goes, held open by the Folder call
        std::string temp;
        std::string name;
        Taken taken;
        const PlaceCheck* check;
        std::vector<std::string> at;  // the names below the item, for a failure
        std::unique_ptr<TemporaryNote> note;
    };

    // The waiting items leave the record, the last noted first.
    void EndNotes() {
        while (!waiting_.empty()) waiting_.pop_back();
    }

    bool atTop() const { return at_.empty(); }

    // A file that goes under a free name in sight, on btrfs: made unnamed
    // (O_TMPFILE) and linked under its name once whole, its bytes synced
    // first where they were copied. No temporary name to record or rename
    // (that rename cost as much as the clone), and none left behind: an
    // unnamed file goes with the process, however it ends.
    bool Linked(int fromFolder, const std::string& name, int toFolder, const std::string& toName) {
        UniqueFd written;
        bool cloned = false;
        int failed = CopyFile(fromFolder, name, toFolder, "", written, cloned);
        if (failed == 0 && !cloned && fsync(written.get()) != 0) failed = errno;
        if (failed == 0 && atTop() && placeCheck_) failed = placeCheck_();
        // Linked through its descriptor's name in /proc, as O_TMPFILE asks.
        const std::string self = "/proc/self/fd/" + std::to_string(written.get());
        if (failed == 0 &&
            linkat(AT_FDCWD, self.c_str(), toFolder, toName.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            failed = errno;
        }
        if (failed != 0) return Fail(failed);
        ++tally_.files;
        if (progress_ && !progress_(tally_)) return Fail(ECANCELED);
        return true;
    }

    // Whether `folder` is on btrfs; where that cannot be told, it is
    // taken for another file system, whose files are synced.
    static bool OnBtrfs(int folder) {
        bool btrfs = false;
        return btrfs::IsOnBtrfs(folder, btrfs) == 0 && btrfs;
    }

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
        // A folder made in sight is filled under a temporary name: what
        // is in it is out of sight until it is renamed.
        const bool hides = made && !hidden_;
        std::string as = toName;
        std::optional<TemporaryNote> note;
        if (hides) {
            // The batch goes first: its notes end before this folder's.
            if (!PlaceWaiting()) return false;
            if (const int failed = TemporaryName(as)) return Fail(failed);
            note.emplace(TemporaryPlace{root_, toNames_, as});
            if (note->failed() != 0) return Fail(note->failed());
            hiddenUnsynced_ = 0;
        }
        if (made) {
            // 0700 while it fills: the version's own mode may keep even its
            // owner from writing in it.
            if (mkdirat(toFolder, as.c_str(), 0700) != 0) return Fail(errno);
            ++tally_.folders;
            to.reset(openat(toFolder, as.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!to.valid()) return Unmake(toFolder, as, hides, errno);
            struct stat opened {};
            if (fstat(to.get(), &opened) != 0) return Unmake(toFolder, as, hides, errno);
            if (note) note->Made(opened);
        }
        std::vector<std::string> names;
        if (const int failed = ReadNames(from.get(), names)) {
            return Unmake(toFolder, as, hides, failed);
        }
        // In a folder this run made, every name is new: one that is taken
        // meanwhile is someone else's and stays.
        const Taken inner = made ? Taken::Refuse : Taken::Merge;
        const bool wasHidden = hidden_;
        const bool wasBtrfs = btrfs_;
        hidden_ = made;
        // A folder merged into may be another file system's mount point.
        if (!made) btrfs_ = OnBtrfs(to.get());
        toNames_.push_back(as);
        for (const std::string& entry : names) {
            at_.push_back(entry);
            if (!Entry(from.get(), entry, to.get(), entry, inner)) {
                Discard();
                return Unmake(toFolder, as, hides, failure_.errnum);
            }
            at_.pop_back();
        }
        toNames_.pop_back();
        hidden_ = wasHidden;
        btrfs_ = wasBtrfs;
        // What waits goes into folders in sight, this one among them: in
        // place while `to` is open. The live folder keeps its own mode
        // and times.
        if (!made) return PlaceWaiting();
        const struct timespec times[2] = {source.st_atim, source.st_mtim};
        if (fchmod(to.get(), source.st_mode & 07777) != 0)
            return Unmake(toFolder, as, hides, errno);
        if (const int failed = CopyAcls(from.get(), to.get(), true)) {
            return Unmake(toFolder, as, hides, failed);
        }
        if (futimens(to.get(), times) != 0) return Unmake(toFolder, as, hides, errno);
        if (!hides) return true;
        // All of it on disk before its name shows it. The name was free
        // when it was looked at: taken now, it is someone else's.
        if ((!btrfs_ || hiddenUnsynced_ != 0) && syncfs(to.get()) != 0) {
            return Unmake(toFolder, as, hides, errno);
        }
        if (renameat2(toFolder, as.c_str(), toFolder, toName.c_str(), RENAME_NOREPLACE) != 0) {
            const int failed = errno;
            // Its own mode may keep its owner from emptying it.
            fchmod(to.get(), 0700);
            return Unmake(toFolder, as, hides, failed);
        }
        return true;
    }

    // A folder made under a temporary name that is not to be: it goes,
    // with what is in it. One made in a hidden folder goes with that.
    bool Unmake(int toFolder, const std::string& as, bool hides, int errnum) {
        if (hides) RemoveTree(toFolder, as.c_str());
        if (failure_.errnum != 0) return false;  // told where it was
        return Fail(errnum);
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
    // Whether the folder being filled is out of sight (made by this run
    // under a temporary name, or inside one that is).
    bool hidden_ = false;
    // Whether the folder being filled is on btrfs.
    bool btrfs_;
    // Files written out of sight whose data needs a sync before the
    // folder that holds them is renamed into sight.
    size_t hiddenUnsynced_ = 0;
    std::vector<Waiting> waiting_;
    UniqueFd syncWith_;        // the batch's first file to sync: what fsync or syncfs is given
    size_t waitingFiles_ = 0;  // the batch's files that need the sync
};

}  // namespace

bool CopyItem(int fromFolder, const std::string& name, int toFolder, const LiveFolder& to,
              const std::string& toName, Taken taken, CopyTally& tally, CopyFailure& failure,
              const CopyProgress& progress, const PlaceCheck& placeCheck) {
    CopyRun run(toFolder, to, tally, failure, progress, placeCheck);
    if (run.Entry(fromFolder, name, toFolder, toName, taken) && run.PlaceWaiting()) return true;
    run.Discard();
    return false;
}

bool CopyItems(int fromFolder, const std::vector<std::string>& names, int toFolder,
               const LiveFolder& to, Taken taken, CopyTally& tally, CopyFailure& failure,
               const CopyProgress& progress) {
    const PlaceCheck none;
    CopyRun run(toFolder, to, tally, failure, progress, none);
    for (const std::string& name : names) {
        if (!run.Entry(fromFolder, name, toFolder, name, taken)) {
            run.Discard();
            return false;
        }
    }
    if (run.PlaceWaiting()) return true;
    run.Discard();
    return false;
}

}  // namespace orva::files
