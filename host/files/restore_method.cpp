#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "files/confined.h"
#include "files/copy_item.h"
#include "files/files_error.h"
#include "files/methods.h"

namespace orva::files {

namespace {

// How many " N" a copy's name tries before the name counts as taken.
constexpr int kMaxCopyNumber = 1000;

Json::Value Refusal(const std::string& name, const std::string& reason) {
    Json::Value data(Json::objectValue);
    data["name"] = name;
    data["reason"] = reason;
    return data;
}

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
// mode and times of the snapshot's copy once the restore has written in it.
struct MadeFolder {
    UniqueFd fd;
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
            UniqueFd version;
            failed = OpenBeneath(at.root.get(), names, O_PATH | O_DIRECTORY, version);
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

}  // namespace

// Puts a snapshot's version of a file, link or folder back into the live
// share, as the user: beside the live item ("copy"), over it
// ("overwrite", once the user confirmed the live item they saw), or in
// its place where it is gone. The rules of each write are copy_item.h's.
void Restore(FilesRequest& request) {
    Located at;
    std::string mode;
    bool confirmed = false;
    long long confirmSize = 0;
    long long confirmMtime = 0;
    if (!request.Locate(Access::ReadWrite, at) || !request.Text("mode", true, mode) ||
        !ReadConfirm(request, confirmed, confirmSize, confirmMtime)) {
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
    if (overwrite && (live.st_size != confirmSize || live.st_mtim.tv_sec != confirmMtime)) {
        return request.Fail(kFilesChanged, LivePath(at, at.below) + " changed since it was shown");
    }
    if (overwrite && folder != S_ISDIR(live.st_mode)) {
        return request.Fail(kFilesWrongType, folder ? "a folder cannot replace a file"
                                                    : "a file cannot replace a folder");
    }

    CopyTally tally;
    CopyFailure failure;
    std::string written = name;
    bool done = false;
    if (!there || overwrite) {
        done = CopyItem(versionParent.get(), name, liveParent.get(), name,
                        overwrite ? Taken::Merge : Taken::Refuse, tally, failure);
    } else {
        failure.errnum = EEXIST;  // should every name be taken
        for (int number = 1; number <= kMaxCopyNumber; ++number) {
            written = CopyName(name, at.snapshot, number, folder);
            struct stat taken {};
            if (fstatat(liveParent.get(), written.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
                continue;  // no need to write a file only to find the name taken
            }
            failure = CopyFailure();
            done = CopyItem(versionParent.get(), name, liveParent.get(), written, Taken::Refuse,
                            tally, failure);
            // Taken meanwhile: the next number.
            if (done || failure.errnum != EEXIST || !failure.at.empty()) break;
        }
    }
    // The folders made for the item get the snapshot's mode and times
    // whether or not all of it could be written: they are the version's.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        const struct timespec times[2] = {it->version.st_atim, it->version.st_mtim};
        fchmod(it->fd.get(), it->version.st_mode & 07777);
        futimens(it->fd.get(), times);
    }
    if (!done) {
        std::vector<std::string> where = parentNames;
        where.push_back(written);
        where.insert(where.end(), failure.at.begin(), failure.at.end());
        const std::string path = LivePath(at, where);
        if (failure.wrongType) {
            return request.Fail(
                kFilesWrongType,
                path + " is not of the version's type: neither replaced nor merged");
        }
        return request.FailErrno(failure.errnum, "cannot write " + path);
    }

    std::vector<std::string> writtenNames = parentNames;
    writtenNames.push_back(written);
    Json::Value data(Json::objectValue);
    data["written"] = LivePath(at, writtenNames);
    data["replaced"] = overwrite;
    data["files"] = static_cast<Json::UInt64>(tally.files);
    data["folders"] = static_cast<Json::UInt64>(tally.folders + made.size());
    request.Answer(data);
}

}  // namespace orva::files
