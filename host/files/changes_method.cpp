/*
 * Answers a request for what differs between a snapshot's copy of a folder and the live folder, or
 * a second snapshot's copy. Changes checks the parameters, FolderChanges opens both sides and has
 * CompareFolders fill one ChangeSet, and the value helpers turn that set into JSON. The set lives
 * for one call only, so a request for another page compares the folders afresh.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "common/utf8.h"
#include "files/change_set.h"
#include "files/files_error.h"
#include "files/methods.h"
#include "files/names.h"

namespace orva::files {

namespace {

constexpr uint64_t kDefaultPage = 500;
constexpr uint64_t kMaxPage = 5000;

// A side that is not there becomes JSON null, which tells it from an empty file of size 0.
Json::Value SideValue(const ChangeSide& side) {
    if (!side.there) return Json::Value();
    Json::Value value(Json::objectValue);
    value["type"] = TypeName(side.mode);
    value["size"] = static_cast<Json::Int64>(side.size);
    value["mtime"] = static_cast<Json::Int64>(side.mtime.tv_sec);
    value["mtime_ns"] = static_cast<Json::Int64>(side.mtime.tv_nsec);
    // The type bits are masked off: 0100644 leaves 0644, which goes out as the number 420.
    value["mode"] = static_cast<Json::UInt>(side.mode & 07777);
    return value;
}

}  // namespace

bool LiveFolderOnly(FilesRequest& request, const Located& at, const char* method) {
    if (at.snapshot.empty()) return true;
    request.Fail(kFilesBadParameter,
                 std::string(method) + " takes a live folder: give its path without #snapshot",
                 Refusal("path"));
    return false;
}

// An empty `to` stands for the live folder at `at`. On false, `set` holds no result to use.
bool FolderChanges(FilesRequest& request, const Located& at, const std::string& from,
                   const std::string& to, ChangeSet& set) {
    Located fromAt;
    UniqueFd fromFolder;
    if (!request.LocateInSnapshot(at, from, fromAt) || !OpenFolder(request, fromAt, fromFolder)) {
        return false;
    }
    Located toAt;
    UniqueFd toFolder;
    if (to.empty()) {
        if (!OpenFolder(request, at, toFolder)) return false;
    } else if (!request.LocateInSnapshot(at, to, toAt) || !OpenFolder(request, toAt, toFolder)) {
        return false;
    }
    // Both descriptors stay open until the comparison returns. An empty `below` means the share's
    // root, the one place where "#snapshot" must be left out.
    if (const int failed =
            CompareFolders(fromFolder.get(), toFolder.get(), at.below.empty(), set)) {
        request.FailErrno(failed, "cannot compare " + at.SharePath() + " with snapshot " + from);
        return false;
    }
    return true;
}

Json::Value ChangeValue(const Located& at, const Change& change) {
    Json::Value value(Json::objectValue);
    const std::string path = at.SharePath() + "/" + change.path;
    // A file name may be any bytes but JSON text must be UTF-8, so an invalid path is made
    // displayable in "path" and kept exact in "epath".
    if (IsValidUtf8(path)) {
        value["path"] = path;
    } else {
        value["path"] = ToValidUtf8(path);
        value["epath"] = PercentEncoded(path, true);
    }
    const size_t slash = change.path.rfind('/');
    PutName(value, slash == std::string::npos ? change.path : change.path.substr(slash + 1));
    value["kind"] = KindName(change.kind);
    value["from"] = SideValue(change.from);
    value["to"] = SideValue(change.to);
    return value;
}

// Every entry below a live folder that differs between a snapshot's copy
// of it and the live folder (or a second snapshot's copy), paged, with
// the totals per kind and the digest a roll back is confirmed with.
void Changes(FilesRequest& request) {
    Located at;
    std::string from;
    std::string to;
    uint64_t offset = 0;
    uint64_t limit = 0;
    // The chain stops at the first check that fails, before any folder is compared.
    if (!request.Locate(Access::ReadOnly, at) || !LiveFolderOnly(request, at, "changes") ||
        !request.Text("from", true, from) || !request.Text("to", false, to) ||
        !request.Count("offset", 0, UINT32_MAX, offset) ||
        !request.Count("limit", kDefaultPage, kMaxPage, limit)) {
        return;
    }
    ChangeSet set;
    if (!FolderChanges(request, at, from, to, set)) return;

    Json::Value entries(Json::arrayValue);
    // Both ends are clamped to the set: with 1200 changes, offset 1000 and limit 500 give entries
    // 1000 to 1199, while offset 5000 gives an empty page and is answered as 1200.
    const size_t first = static_cast<size_t>(std::min<uint64_t>(offset, set.changes.size()));
    const size_t end = static_cast<size_t>(std::min<uint64_t>(first + limit, set.changes.size()));
    for (size_t i = first; i < end; ++i) entries.append(ChangeValue(at, set.changes[i]));
    Json::Value totals(Json::objectValue);
    for (int kind = 0; kind < kChangeKinds; ++kind) {
        totals[KindName(static_cast<ChangeKind>(kind))] =
            static_cast<Json::UInt64>(set.totals[kind]);
    }
    Json::Value data(Json::objectValue);
    data["path"] = at.SharePath();
    data["from"] = from;
    data["to"] = to.empty() ? Json::Value() : Json::Value(to);
    data["total"] = static_cast<Json::UInt64>(set.changes.size());
    data["totals"] = totals;
    data["unreadable"] = static_cast<Json::UInt64>(set.unreadable);
    data["truncated"] = set.truncated;
    // Taken over the whole set, not the page, so paging alone does not alter it.
    data["digest"] = ChangeDigest(set);
    data["offset"] = static_cast<Json::UInt64>(first);
    data["entries"] = std::move(entries);
    request.Answer(data);
}

}  // namespace orva::files
