#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/acl.h"
#include "common/text.h"
#include "files/confined.h"
#include "files/copy_item.h"
#include "files/files_error.h"
#include "files/methods.h"
#include "files/streamed_answer.h"

namespace orva::files {

namespace {

// How many " N" a copy's name tries before the name counts as taken.
constexpr int kMaxCopyNumber = 1000;

// "a.txt" -> "a (restored from s1).txt", then "a (restored from s1 2).txt"
// ...: the mark before a file's extension (after its last dot, when that
// is not the first character), at the end of a folder's name.
std::string CopyName(const std::string& name, const std::string& snapshot, int number,
                     bool folder) {
    std::string mark = " (restored from " + snapshot;
    if (number > 1) mark += " " + std::to_string(number);
    mark += ")";
    const size_t dot = name.rfind('.');
    if (folder || dot == std::string::npos || dot == 0) return name + mark;
    return name.substr(0, dot) + mark + name.substr(dot);
}

std::string LivePath(const Located& at, const std::vector<std::string>& names) {
    std::string path = "/" + at.share->name;
    for (const std::string& name : names) path += "/" + name;
    return path;
}

// A live folder made because the version's parent is gone: it gets the
// mode, ACLs and times of the snapshot's copy once the restore has
// written in it. `versionFd` is readable where the user may read the
// version's folder (its ACLs are read through it), else O_PATH.
struct MadeFolder {
    UniqueFd fd;
    UniqueFd versionFd;
    struct stat version {};
};

// `confirm` as the request gives it: absent, or {"size", "mtime"} whole
// numbers. False: answered.
bool ReadConfirm(FilesRequest& request, bool& given, long long& size, long long& mtime) {
    const Json::Value confirm = request.Param("confirm");
    given = !confirm.isNull();
    if (!given) return true;
    if (!confirm.isObject() || !confirm["size"].isInt64() || !confirm["mtime"].isInt64()) {
        request.Fail(kFilesBadParameter, "the parameter confirm must be {\"size\", \"mtime\"}",
                     Refusal("confirm", "type"));
        return false;
    }
    size = confirm["size"].asInt64();
    mtime = confirm["mtime"].asInt64();
    return true;
}

// Opens the live folder that holds the item (`at.below` but the last),
// making the folders that are gone as the snapshot has them. False:
// answered.
bool OpenLiveParent(FilesRequest& request, const Located& at, UniqueFd& folder,
                    std::vector<MadeFolder>& made) {
    if (const int failed = OpenBeneath(at.shareRoot.get(), {}, O_PATH | O_DIRECTORY, folder)) {
        request.FailErrno(failed, "cannot open /" + at.share->name);
        return false;
    }
    std::vector<std::string> names;
    for (size_t i = 0; i + 1 < at.below.size(); ++i) {
        names.push_back(at.below[i]);
        UniqueFd next;
        int failed = ENOENT;
        if (made.empty()) {
            failed = OpenBeneath(at.shareRoot.get(), names, O_PATH | O_DIRECTORY, next);
        }
        if (failed == ENOENT) {
            MadeFolder folderMade;
            UniqueFd& version = folderMade.versionFd;
            failed = OpenBeneath(at.root.get(), names, O_RDONLY | O_DIRECTORY, version);
            // A folder its user may pass through but not read: its file
            // can still come back, under the folder's mode alone.
            if (failed == EACCES) {
                failed = OpenBeneath(at.root.get(), names, O_PATH | O_DIRECTORY, version);
            }
            if (failed == 0 && fstat(version.get(), &folderMade.version) != 0) failed = errno;
            if (failed == 0 && mkdirat(folder.get(), at.below[i].c_str(), 0700) != 0) {
                failed = errno;
            }
            if (failed == 0) {
                next.reset(openat(folder.get(), at.below[i].c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!next.valid()) failed = errno;
            }
            if (failed == 0) {
                folderMade.fd.reset(::fcntl(next.get(), F_DUPFD_CLOEXEC, 0));
                made.push_back(std::move(folderMade));
            }
        }
        if (failed != 0) {
            request.FailErrno(failed, "cannot open or make " + LivePath(at, names));
            return false;
        }
        folder = std::move(next);
    }
    return true;
}

// What `confirm` said of the live item an overwrite replaces.
struct Confirmed {
    long long size = 0;
    long long mtime = 0;
};

// Whether the name `name` of `folder` is still the item `seen` (the same
// file, not one put there since) with the size and time the user was
// shown.
bool StillAsShown(int folder, const std::string& name, const struct stat& seen,
                  const Confirmed& confirm) {
    struct stat now {};
    if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return now.st_dev == seen.st_dev && now.st_ino == seen.st_ino && now.st_size == confirm.size &&
           now.st_mtim.tv_sec == confirm.mtime;
}

// Two overwrites of one item, each confirmed against what the user saw,
// must not both replace it: the first takes a lock on the live item
// itself (flock, shared by every worker process that opens it), and looks
// at it again under the lock; the second finds the lock taken, or, once
// it is free, a new file under the name. A link, or a file its user may
// not read, cannot be opened to lock: the folder that holds it is locked
// in its place (`onItem` false). 0, EWOULDBLOCK while another restore
// holds it, or why it cannot be opened.
int LockLiveItem(int folder, const std::string& name, const struct stat& live, UniqueFd& lock,
                 bool& onItem) {
    if (!S_ISLNK(live.st_mode)) {
        const int directory = S_ISDIR(live.st_mode) ? O_DIRECTORY : 0;
        // O_NONBLOCK: should the name be a FIFO by now, the open must not
        // wait for a writer.
        lock.reset(openat(folder, name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | directory));
        if (!lock.valid() && errno != EACCES) return errno;
    }
    onItem = lock.valid();
    if (!onItem) {
        lock.reset(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!lock.valid()) return errno;
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return errno;
    struct stat locked {};
    if (onItem && fstat(lock.get(), &locked) != 0) return errno;
    // The name held another file by the time it was opened: that one was
    // never shown.
    if (onItem && (locked.st_dev != live.st_dev || locked.st_ino != live.st_ino)) return ESTALE;
    return 0;
}

// A restore checked and ready to write: what Run needs, held for as long
// as a streamed restore takes.
struct RestoreJob {
    Located at;
    std::vector<std::string> parentNames;
    std::string name;
    UniqueFd versionParent;
    UniqueFd liveParent;
    std::vector<MadeFolder> made;
    bool there = false;
    bool overwrite = false;
    bool folder = false;
    // An overwrite: the lock it holds until its item is in place, the live
    // item it replaces, as the user confirmed it.
    UniqueFd lock;
    struct stat live {};
    Confirmed confirm;
};

// Writes the version; `progress` as CopyItem takes it.
Outcome Run(RestoreJob& job, const CopyProgress& progress) {
    CopyTally tally;
    CopyFailure failure;
    std::string written = job.name;
    bool done = false;
    bool changed = false;
    // A file or link replaces the live one in one rename, looked at just
    // before it: what another program wrote meanwhile is not lost unseen
    // but in the instant between that look and the rename. (A folder's
    // merge changes the folder's own time as it goes: it was looked at
    // under the lock, before the first entry.)
    const PlaceCheck stillAsShown = [&job, &changed] {
        changed = !StillAsShown(job.liveParent.get(), job.name, job.live, job.confirm);
        return changed ? ECANCELED : 0;
    };
    const LiveFolder to{job.at.share->path, job.parentNames};
    if (!job.there || job.overwrite) {
        done = CopyItem(job.versionParent.get(), job.name, job.liveParent.get(), to, job.name,
                        job.overwrite ? Taken::Merge : Taken::Refuse, tally, failure, progress,
                        job.overwrite && !job.folder ? stillAsShown : PlaceCheck());
    } else {
        failure.errnum = EEXIST;  // should every name be taken
        for (int number = 1; number <= kMaxCopyNumber; ++number) {
            written = CopyName(job.name, job.at.snapshot, number, job.folder);
            struct stat taken {};
            if (fstatat(job.liveParent.get(), written.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
                continue;  // no need to write a file only to find the name taken
            }
            failure = CopyFailure();
            done = CopyItem(job.versionParent.get(), job.name, job.liveParent.get(), to, written,
                            Taken::Refuse, tally, failure, progress);
            // Taken meanwhile: the next number.
            if (done || failure.errnum != EEXIST || !failure.at.empty()) break;
        }
    }
    // The folders made for the item get the snapshot's mode, ACLs and
    // times whether or not all of it could be written: they are the
    // version's. The mode alone would show an ACL's mask as the group's
    // rights, opening the folder to the owner's whole group.
    for (auto it = job.made.rbegin(); it != job.made.rend(); ++it) {
        const struct timespec times[2] = {it->version.st_atim, it->version.st_mtim};
        fchmod(it->fd.get(), it->version.st_mode & 07777);
        CopyAcls(it->versionFd.get(), it->fd.get(), true);
        futimens(it->fd.get(), times);
    }
    if (!done) {
        std::vector<std::string> where = job.parentNames;
        where.push_back(written);
        where.insert(where.end(), failure.at.begin(), failure.at.end());
        const std::string path = LivePath(job.at, where);
        if (changed) return {kFilesChanged, path + " changed since it was shown", {}};
        if (failure.wrongType) {
            return {kFilesWrongType,
                    path + " is not of the version's type: neither replaced nor merged",
                    {}};
        }
        return {CodeOfErrno(failure.errnum), ErrnoText("cannot write " + path, failure.errnum), {}};
    }

    std::vector<std::string> writtenNames = job.parentNames;
    writtenNames.push_back(written);
    Json::Value data(Json::objectValue);
    data["written"] = LivePath(job.at, writtenNames);
    data["replaced"] = job.overwrite;
    data["files"] = static_cast<Json::UInt64>(tally.files);
    data["folders"] = static_cast<Json::UInt64>(tally.folders + job.made.size());
    return {0, "", data};
}

}  // namespace

// Puts a snapshot's version of a file, link or folder back into the live
// share, as the user: beside the live item ("copy"), over it
// ("overwrite", once the user confirmed the live item they saw), or in
// its place where it is gone. The rules of each write are copy_item.h's.
void Restore(FilesRequest& request) {
    // A restore writes into a share: its access line names what it wrote
    // from (the path holds the snapshot), as a download's names what it read.
    request.LogPath();
    Located at;
    std::string mode;
    bool confirmed = false;
    Confirmed confirm;
    if (!request.Locate(Access::ReadWrite, at) || !request.Text("mode", true, mode) ||
        !ReadConfirm(request, confirmed, confirm.size, confirm.mtime)) {
        return;
    }
    if (mode != "copy" && mode != "overwrite") {
        return request.Fail(kFilesBadParameter, "the parameter mode must be copy or overwrite",
                            Refusal("mode", "value"));
    }
    // The share's own "#snapshot" is no content to restore into.
    if (at.snapshot.empty() || at.below.empty() || at.below[0] == "#snapshot") {
        return request.Fail(kFilesBadParameter,
                            "name an item inside a snapshot: /share/#snapshot/NAME/...",
                            Refusal("path", "value"));
    }
    const std::vector<std::string> parentNames(at.below.begin(), at.below.end() - 1);
    const std::string& name = at.below.back();
    UniqueFd versionParent;
    if (const int failed =
            OpenBeneath(at.root.get(), parentNames, O_PATH | O_DIRECTORY, versionParent)) {
        return request.FailErrno(failed, "cannot open " + at.SharePath());
    }
    struct stat version {};
    if (fstatat(versionParent.get(), name.c_str(), &version, AT_SYMLINK_NOFOLLOW) != 0) {
        return request.FailErrno(errno, "cannot open " + at.SharePath());
    }
    const bool folder = S_ISDIR(version.st_mode);
    if (!folder && !S_ISREG(version.st_mode) && !S_ISLNK(version.st_mode)) {
        return request.Fail(kFilesWrongType, at.SharePath() + " is not a file, folder or link");
    }

    UniqueFd liveParent;
    std::vector<MadeFolder> made;
    if (!OpenLiveParent(request, at, liveParent, made)) return;
    struct stat live {};
    const bool there = fstatat(liveParent.get(), name.c_str(), &live, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) {
        return request.FailErrno(errno, "cannot look at " + LivePath(at, at.below));
    }
    const bool overwrite = there && mode == "overwrite";
    if (overwrite && !confirmed) {
        return request.Fail(kFilesChanged, "confirm the size and time of the item to replace");
    }
    UniqueFd lock;
    if (overwrite) {
        bool onItem = false;
        const int failed = LockLiveItem(liveParent.get(), name, live, lock, onItem);
        if (failed == EWOULDBLOCK) {
            return request.Fail(kFilesChanged,
                                LivePath(at, at.below) + " is being replaced by another restore");
        }
        // Under the lock, looked at again: a restore that held it a moment
        // ago may have put another file under the name.
        if (failed == ESTALE ||
            (failed == 0 && !StillAsShown(liveParent.get(), name, live, confirm))) {
            return request.Fail(kFilesChanged,
                                LivePath(at, at.below) + " changed since it was shown");
        }
        if (failed != 0) return request.FailErrno(failed, "cannot open " + LivePath(at, at.below));
    }
    if (overwrite && folder != S_ISDIR(live.st_mode)) {
        return request.Fail(kFilesWrongType, folder ? "a folder cannot replace a file"
                                                    : "a file cannot replace a folder");
    }

    auto job = std::make_shared<RestoreJob>();
    job->at = std::move(at);
    job->parentNames = parentNames;
    job->name = name;
    job->versionParent = std::move(versionParent);
    job->liveParent = std::move(liveParent);
    job->made = std::move(made);
    job->there = there;
    job->overwrite = overwrite;
    job->folder = folder;
    job->lock = std::move(lock);
    job->live = live;
    job->confirm = confirm;
    if (folder && WantsProgress(request.Param("progress"))) {
        // Answered as it goes: a line of the files and folders written so
        // far now and then. A client that stops reading cancels it at the
        // next file, and what was written stays, as when a merge fails
        // part of the way.
        return StreamOutcome(request, [job](const ProgressReport& report) {
            return Run(*job, [&report](const CopyTally& tally) {
                Json::Value counts(Json::objectValue);
                counts["files"] = static_cast<Json::UInt64>(tally.files);
                counts["folders"] = static_cast<Json::UInt64>(tally.folders);
                return report(counts);
            });
        });
    }
    AnswerOutcome(request, Run(*job, CopyProgress()));
}

}  // namespace orva::files
