#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/tree.h"
#include "files/change_set.h"
#include "files/confined.h"
#include "files/copy_item.h"
#include "files/files_error.h"
#include "files/methods.h"
#include "files/streamed_answer.h"

namespace orva::files {

namespace {

// Why an entry is left where it is when its name in the moved-aside
// folder is taken (by an earlier roll back's entry, or another program's).
constexpr const char* kAsideNameTaken = "the folder it is moved aside to holds that name already";

std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> names;
    size_t begin = 0;
    while (true) {
        const size_t slash = path.find('/', begin);
        names.push_back(path.substr(begin, slash - begin));
        if (slash == std::string::npos) return names;
        begin = slash + 1;
    }
}

// Whether the entry `name` of `folder` is still as `side` has it: of its
// type, and for what is not a folder of its size, time and mode (a
// folder's time moves with what is made in it: its mode alone).
bool StillAs(int folder, const std::string& name, const ChangeSide& side) {
    struct stat now {};
    if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return (now.st_mode & S_IFMT) == (side.mode & S_IFMT) && !Differ(SideOf(now), side);
}

// A roll back checked against what the user confirmed, ready to run:
// what Run needs, held for as long as a streamed one takes.
struct RollbackJob {
    Located at;      // the live folder
    Located copyAt;  // the snapshot's copy of it
    UniqueFd live;   // the live folder (O_PATH)
    UniqueFd copy;   // the snapshot's copy of it (O_PATH)
    ChangeSet set;
    // Where entries are moved aside: a folder named for the roll back,
    // beside the live folder (in it, for a share's root or where the user
    // may not make one beside it), made before the first entry; a second
    // roll back to the same snapshot goes on filling it.
    UniqueFd asideParent;
    std::vector<std::string> asideParentNames;  // below the share's folder
    std::string asideName;
    bool inside = false;      // the moved-aside folder is in the live folder
    bool needsAside = false;  // some entry goes there
    // MakeAside made the moved-aside folder, and nothing has gone into it
    // since: it is empty.
    bool asideEmpty = false;
};

// Whether the moved-aside folder `name` of `parent` (an earlier roll
// back's, or one just made) is the user's own. One another user made
// there, where both may write, would receive this user's entries, for its
// owner to read and remove, and could hold copies of their making that a
// roll back takes for its own: it is never used. 0, EEXIST for another's
// or one that is no folder, or the errno of the failure.
int IsOwnAside(int parent, const std::string& name) {
    struct stat st {};
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() ? 0 : EEXIST;
}

// Opens, making it where it is missing, the folder `names` below the
// moved-aside folder: the relative path an entry keeps there. A folder
// made gets the mode of the live folder of the same path (and its owner's
// full rights, so that it can be filled). `made`: this call made it (or
// MakeAside did, with nothing put in it since), so that it is empty.
int AsideFolder(RollbackJob& job, const std::vector<std::string>& names, UniqueFd& out,
                bool& made) {
    made = names.empty() && job.asideEmpty;
    job.asideEmpty = false;
    UniqueFd at;
    if (const int failed =
            OpenBeneath(job.asideParent.get(), {job.asideName}, O_PATH | O_DIRECTORY, at)) {
        return failed;
    }
    // Opened anew for each folder: another user who may rename in its
    // parent may have put a folder of their own in its place meanwhile.
    struct stat own {};
    if (fstat(at.get(), &own) != 0) return errno;
    if (own.st_uid != geteuid()) return EEXIST;
    UniqueFd liveAt(fcntl(job.live.get(), F_DUPFD_CLOEXEC, 0));
    if (!liveAt.valid()) return errno;
    for (const std::string& name : names) {
        UniqueFd liveNext;
        // Gone meanwhile, the last live folder found stays the model.
        if (OpenBeneath(liveAt.get(), {name}, O_PATH | O_DIRECTORY, liveNext) == 0) {
            liveAt = std::move(liveNext);
        }
        struct stat like {};
        if (fstat(liveAt.get(), &like) != 0) return errno;
        made = mkdirat(at.get(), name.c_str(), (like.st_mode & 07777) | 0700) == 0;
        if (!made && errno != EEXIST) return errno;
        UniqueFd next;
        if (const int failed = OpenBeneath(at.get(), {name}, O_PATH | O_DIRECTORY, next)) {
            return failed;
        }
        at = std::move(next);
    }
    out = std::move(at);
    return 0;
}

// Makes the moved-aside folder, or finds the one an earlier roll back to
// the same snapshot made: beside the live folder, or, for a share's root
// or where the user may not make a folder beside it, inside it. 0 or the
// errno of the last place tried.
int MakeAside(RollbackJob& job, const std::string& snapshot) {
    const std::string mark = " (moved aside by roll back to " + snapshot + ")";
    const Located& at = job.at;
    struct stat live {};
    if (fstat(job.live.get(), &live) != 0) return errno;
    const mode_t mode = (live.st_mode & 07777) | 0700;
    int failed = EACCES;
    if (!at.below.empty()) {
        job.asideName = at.below.back() + mark;
        job.asideParentNames.assign(at.below.begin(), at.below.end() - 1);
        failed =
            OpenBeneath(at.root.get(), job.asideParentNames, O_PATH | O_DIRECTORY, job.asideParent);
        if (failed == 0 && mkdirat(job.asideParent.get(), job.asideName.c_str(), mode) == 0) {
            job.asideEmpty = true;
            return 0;
        }
        if (failed == 0) {
            failed = errno == EEXIST ? IsOwnAside(job.asideParent.get(), job.asideName) : errno;
        }
        if (failed == 0) return 0;
        if (failed != EACCES && failed != EPERM && failed != EEXIST) return failed;
    }
    job.inside = true;
    job.asideName = (at.below.empty() ? at.share->name : at.below.back()) + mark;
    job.asideParentNames = at.below;
    job.asideParent.reset(fcntl(job.live.get(), F_DUPFD_CLOEXEC, 0));
    if (!job.asideParent.valid()) return errno;
    if (mkdirat(job.asideParent.get(), job.asideName.c_str(), mode) != 0) {
        return errno == EEXIST ? IsOwnAside(job.asideParent.get(), job.asideName) : errno;
    }
    job.asideEmpty = true;
    return 0;
}

struct Tally {
    uint64_t restored = 0;
    uint64_t movedAside = 0;
    uint64_t done = 0;
    uint64_t files = 0;  // files and links written, for progress
    Json::Value left = Json::Value(Json::arrayValue);
};

class RollbackRun {
public:
    RollbackRun(RollbackJob& job, const ProgressReport& report) : job_(job), report_(report) {}

    Outcome Run() {
        std::vector<const Change*> folderModes;
        // The changes come folder by folder: each run of them in one
        // folder is done together, so that what is written there is
        // synced once.
        std::vector<const Change*> group;
        std::string groupFolder;
        for (const Change& change : job_.set.changes) {
            if (cancelled_) break;
            // The moved-aside folder may be in the live folder itself.
            if (job_.inside && change.path == job_.asideName) {
                ++tally_.done;
                continue;
            }
            // A folder's mode last: the snapshot's may keep its owner from
            // writing in it.
            if (change.kind == ChangeKind::Modified && S_ISDIR(change.to.mode)) {
                folderModes.insert(folderModes.begin(), &change);
                continue;
            }
            const size_t slash = change.path.rfind('/');
            const std::string folder =
                slash == std::string::npos ? "" : change.path.substr(0, slash);
            if (!group.empty() && folder != groupFolder) Group(group);
            groupFolder = folder;
            group.push_back(&change);
        }
        if (!group.empty() && !cancelled_) Group(group);
        for (const Change* change : folderModes) {
            if (cancelled_) break;
            FolderMode(*change);
            ++tally_.done;
        }
        Json::Value data(Json::objectValue);
        data["restored"] = static_cast<Json::UInt64>(tally_.restored);
        data["moved_aside"] = static_cast<Json::UInt64>(tally_.movedAside);
        std::vector<std::string> aside = job_.asideParentNames;
        aside.push_back(job_.asideName);
        data["aside"] = job_.needsAside ? Json::Value(LivePath(aside)) : Json::Value();
        data["left"] = tally_.left;
        if (cancelled_) {
            return {kFilesCancelled,
                    "the roll back was cancelled after " + std::to_string(tally_.done) + " of " +
                        std::to_string(job_.set.changes.size()) +
                        " entries; each entry is as it was or as in the snapshot, and a second "
                        "roll back finishes it",
                    data};
        }
        return {0, "", data};
    }

private:
    std::string LivePath(const std::vector<std::string>& names) const {
        std::string path = "/" + job_.at.share->name;
        for (const std::string& name : names) path += "/" + name;
        return path;
    }

    bool Report() {
        if (!report_) return true;
        Json::Value counts(Json::objectValue);
        counts["done"] = static_cast<Json::UInt64>(tally_.done);
        counts["total"] = static_cast<Json::UInt64>(job_.set.changes.size());
        counts["files"] = static_cast<Json::UInt64>(tally_.files);
        return report_(counts);
    }

    void Leave(const Change& change, int code, const std::string& message) {
        Json::Value entry = ChangeValue(job_.at, change);
        entry["code"] = code;
        entry["message"] = message;
        tally_.left.append(entry);
    }

    void LeaveErrno(const Change& change, int errnum, const std::string& what) {
        if (errnum == ECANCELED) {
            cancelled_ = true;
            return;
        }
        Leave(change, CodeOfErrno(errnum), ErrnoText(what, errnum));
    }

    void LeaveAll(const std::vector<const Change*>& changes, int errnum, const std::string& what) {
        for (const Change* change : changes) LeaveErrno(*change, errnum, what);
    }

    static std::string NameOf(const Change& change) {
        const size_t slash = change.path.rfind('/');
        return slash == std::string::npos ? change.path : change.path.substr(slash + 1);
    }

    // The snapshot's copies of `changes` (entries of `fromParent`) written
    // under their names into `folder` (live, or the moved-aside folder),
    // each whole or not at all, synced together. Those the batch could not
    // write are written one by one, to tell which fails and why; those
    // found as the snapshot has them were written by the batch. 0 for
    // each one written, else its errno, in the order of `changes`.
    std::vector<int> Write(int fromParent, const std::vector<const Change*>& changes, int folder,
                           const LiveFolder& to) {
        std::vector<int> results(changes.size(), 0);
        std::vector<std::string> names;
        for (const Change* change : changes) names.push_back(NameOf(*change));
        CopyTally copied;
        CopyFailure failure;
        const uint64_t before = tally_.files;
        const auto progress = [this, &before](const CopyTally& now) {
            tally_.files = before + now.files;
            return Report();
        };
        const bool all =
            CopyItems(fromParent, names, folder, to, Taken::Refuse, copied, failure, progress);
        tally_.files = before + copied.files;
        if (all) return results;
        if (failure.errnum == ECANCELED) {
            cancelled_ = true;
            return std::vector<int>(changes.size(), ECANCELED);
        }
        for (size_t i = 0; i < changes.size(); ++i) {
            if (StillAs(folder, names[i], changes[i]->from)) continue;
            CopyTally one;
            CopyFailure failed;
            if (!CopyItem(fromParent, names[i], folder, to, names[i], Taken::Refuse, one, failed)) {
                results[i] = failed.errnum != 0 ? failed.errnum : EIO;
            }
            tally_.files += one.files;
        }
        return results;
    }

    // The changes of one folder: removed entries written back, added
    // ones moved aside, the others exchanged with the snapshot's copy.
    void Group(std::vector<const Change*>& group) {
        std::vector<std::string> parent = Split(group.front()->path);
        parent.pop_back();
        const size_t count = group.size();
        Do(group, parent);
        tally_.done += count;
        group.clear();
        if (!cancelled_ && !Report()) cancelled_ = true;
    }

    void Do(const std::vector<const Change*>& group, const std::vector<std::string>& parent) {
        UniqueFd liveParent;
        if (const int failed =
                OpenBeneath(job_.live.get(), parent, O_PATH | O_DIRECTORY, liveParent)) {
            return LeaveAll(group, failed, "cannot open its folder");
        }
        UniqueFd copyParent;
        if (const int failed =
                OpenBeneath(job_.copy.get(), parent, O_PATH | O_DIRECTORY, copyParent)) {
            return LeaveAll(group, failed, "cannot open its copy in the snapshot");
        }
        std::vector<std::string> liveNames = job_.at.below;
        liveNames.insert(liveNames.end(), parent.begin(), parent.end());

        std::vector<const Change*> removed;
        std::vector<const Change*> added;
        std::vector<const Change*> replaced;
        for (const Change* change : group) {
            if (change->kind == ChangeKind::Removed) {
                removed.push_back(change);
            } else if (!StillAs(liveParent.get(), NameOf(*change), change->to)) {
                Leave(*change, kFilesChangeSetChanged, "it changed since the changes were shown");
            } else {
                (change->kind == ChangeKind::Added ? added : replaced).push_back(change);
            }
        }

        const std::vector<int> written =
            Write(copyParent.get(), removed, liveParent.get(), {job_.at.share->path, liveNames});
        for (size_t i = 0; i < removed.size() && !cancelled_; ++i) {
            if (written[i] == EEXIST) {
                Leave(*removed[i], kFilesChangeSetChanged,
                      "something was put under its name since");
            } else if (written[i] == EINVAL) {
                Leave(*removed[i], kFilesWrongType,
                      "a socket, FIFO or device: it holds nothing to restore");
            } else if (written[i] != 0) {
                LeaveErrno(*removed[i], written[i], "cannot restore it");
            } else {
                ++tally_.restored;
            }
        }
        if (cancelled_ || (added.empty() && replaced.empty())) return;

        UniqueFd aside;
        bool asideMade = false;
        if (const int failed = AsideFolder(job_, parent, aside, asideMade)) {
            LeaveAll(added, failed, "cannot make its folder among those moved aside");
            return LeaveAll(replaced, failed, "cannot make its folder among those moved aside");
        }
        for (const Change* change : added) {
            const std::string name = NameOf(*change);
            if (renameat2(liveParent.get(), name.c_str(), aside.get(), name.c_str(),
                          RENAME_NOREPLACE) == 0) {
                ++tally_.movedAside;
            } else if (errno == EEXIST) {
                Leave(*change, kFilesExists, kAsideNameTaken);
            } else {
                LeaveErrno(*change, errno, "cannot move it aside");
            }
        }

        // Modified or of another type: the snapshot's copy is written in
        // the moved-aside folder under the entry's name, then exchanged
        // with the live entry in one rename, so that the live name shows
        // one or the other, never neither; the live entry ends where the
        // copy was. A copy left there by a roll back that was stopped
        // before its exchange is used as it is; in a folder just made
        // there is none to look for.
        std::vector<std::string> asideNames = job_.asideParentNames;
        asideNames.push_back(job_.asideName);
        asideNames.insert(asideNames.end(), parent.begin(), parent.end());
        std::vector<const Change*> toWrite;
        std::vector<const Change*> ready;
        for (const Change* change : replaced) {
            const std::string name = NameOf(*change);
            struct stat there {};
            if (asideMade || fstatat(aside.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
                toWrite.push_back(change);
            } else if (StillAs(aside.get(), name, change->from)) {
                ready.push_back(change);
            } else {
                Leave(*change, kFilesExists, kAsideNameTaken);
            }
        }
        const std::vector<int> staged =
            Write(copyParent.get(), toWrite, aside.get(), {job_.at.share->path, asideNames});
        for (size_t i = 0; i < toWrite.size() && !cancelled_; ++i) {
            if (staged[i] == EINVAL) {
                Leave(*toWrite[i], kFilesWrongType,
                      "the snapshot has a socket, FIFO or device there: nothing to restore");
            } else if (staged[i] == EEXIST) {
                Leave(*toWrite[i], kFilesExists, kAsideNameTaken);
            } else if (staged[i] != 0) {
                LeaveErrno(*toWrite[i], staged[i], "cannot restore it");
            } else {
                ready.push_back(toWrite[i]);
            }
        }
        for (const Change* change : ready) {
            if (cancelled_) return;
            Exchange(*change, liveParent.get(), aside.get());
        }
    }

    void Exchange(const Change& change, int liveParent, int aside) {
        const std::string name = NameOf(change);
        // Looked at once more just before: what another program wrote
        // meanwhile is not replaced.
        int failed = 0;
        if (!StillAs(liveParent, name, change.to)) {
            failed = ESTALE;
        } else if (renameat2(aside, name.c_str(), liveParent, name.c_str(), RENAME_EXCHANGE) != 0) {
            failed = errno;
        }
        if (failed == 0) {
            ++tally_.restored;
            ++tally_.movedAside;
            return;
        }
        // The copy is this roll back's own, not what was moved aside.
        RemoveTree(aside, name.c_str());
        if (failed == ESTALE) {
            return Leave(change, kFilesChangeSetChanged, "it changed since the changes were shown");
        }
        LeaveErrno(change, failed, "cannot put the snapshot's copy in its place");
    }

    // A folder on both sides whose mode alone changed: the snapshot's.
    void FolderMode(const Change& change) {
        std::vector<std::string> names = Split(change.path);
        UniqueFd folder;
        int failed = OpenBeneath(job_.live.get(), names, O_RDONLY | O_DIRECTORY, folder);
        if (failed == 0) {
            struct stat now {};
            if (fstat(folder.get(), &now) != 0) {
                failed = errno;
            } else if ((now.st_mode & 07777) != (change.to.mode & 07777)) {
                return Leave(change, kFilesChangeSetChanged,
                             "it changed since the changes were shown");
            } else if (fchmod(folder.get(), change.from.mode & 07777) != 0) {
                failed = errno;
            }
        }
        if (failed != 0) return LeaveErrno(change, failed, "cannot set its mode");
        ++tally_.restored;
    }

    RollbackJob& job_;
    const ProgressReport& report_;
    Tally tally_;
    bool cancelled_ = false;
};

}  // namespace

// Makes a live folder what a snapshot's copy of it is, once the user
// confirmed the changes they were shown: what was modified or removed
// since comes back as a restore writes it; what was added, and what the
// snapshot's copy replaces, is moved aside into one folder, never
// deleted. Every step as the user: what the kernel refuses them stays as
// it is, and is named in the answer.
void Rollback(FilesRequest& request) {
    // Its access line names the folder and the snapshot it was rolled back to.
    request.LogPath();
    if (request.Param("to").isString()) request.LogDetail("to", request.Param("to").asString());
    auto job = std::make_shared<RollbackJob>();
    std::string to;
    std::string confirm;
    if (!request.Locate(Access::ReadWrite, job->at) ||
        !LiveFolderOnly(request, job->at, "rollback") || !request.Text("to", true, to) ||
        !request.Text("confirm", true, confirm)) {
        return;
    }
    Located& at = job->at;
    if (!FolderChanges(request, at, to, "", job->set)) return;
    if (job->set.truncated) {
        return request.Fail(kFilesTooManyChanges,
                            "more than " + std::to_string(kMostChanges) +
                                " changes, or too large a folder to compare: roll back its "
                                "folders one by one");
    }
    if (ChangeDigest(job->set) != confirm) {
        return request.Fail(kFilesChangeSetChanged,
                            at.SharePath() +
                                " changed since its changes were shown: look at "
                                "them again");
    }
    if (!request.LocateInSnapshot(at, to, job->copyAt)) return;
    if (const int failed = OpenBeneath(at.root.get(), at.below, O_PATH | O_DIRECTORY, job->live)) {
        return request.FailErrno(failed, "cannot open " + at.SharePath());
    }
    if (const int failed =
            OpenBeneath(job->copyAt.root.get(), at.below, O_PATH | O_DIRECTORY, job->copy)) {
        return request.FailErrno(failed, "cannot open " + job->copyAt.SharePath());
    }
    for (const Change& change : job->set.changes) {
        const bool folderMode = change.kind == ChangeKind::Modified && S_ISDIR(change.to.mode);
        if (change.kind != ChangeKind::Removed && !folderMode) job->needsAside = true;
    }
    if (job->needsAside) {
        if (const int failed = MakeAside(*job, to)) {
            return request.FailErrno(failed, "cannot make the folder to move entries aside into");
        }
    }
    if (WantsProgress(request.Param("progress"))) {
        return StreamOutcome(request, [job](const ProgressReport& report) {
            return RollbackRun(*job, report).Run();
        });
    }
    AnswerOutcome(request, RollbackRun(*job, ProgressReport()).Run());
}

}  // namespace orva::files
