#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "files/confined.h"
#include "files/files_error.h"
#include "files/methods.h"
#include "files/names.h"
#include "files/snapshots.h"

namespace orva::files {

namespace {

constexpr uint64_t kDefaultPage = 100;
constexpr uint64_t kMaxPage = 1000;
constexpr size_t kMostNameBytes = 255;
// Entries read in all, live and in every snapshot, before the walk stops:
// a share with thousands of snapshots of a large folder is answered in
// bounded time and memory, marked as cut short.
constexpr uint64_t kMostEntries = 200000;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Hit {
    unsigned type = 0;  // S_IFMT bits: the live item's, else the newest copy's
    bool live = false;
    std::vector<size_t> snapshots;  // indexes into the shown snapshots
};

struct Entry {
    std::string name;
    unsigned type;
};

// The walk of one folder tree after another, hits merged by their path
// below the folder asked for. Reads every folder as the user; a link is
// an entry, never followed; a mount point is not entered; a folder the
// user may not read adds nothing.
class Finder {
public:
    explicit Finder(const std::string& text) : needle_(text) {
        std::transform(needle_.begin(), needle_.end(), needle_.begin(), Lower);
    }

    // Walks the tree at `folder`; `source` is -1 for the live share, else
    // the shown snapshot's index. `skipSnapshots`: the folder is a share's
    // root, whose "#snapshot" is not content. 0 or an errno value.
    int Walk(UniqueFd folder, int source, bool skipSnapshots) {
        return Folder(std::move(folder), std::string(), source, skipSnapshots);
    }

    bool truncated() const { return truncated_; }
    const std::map<std::string, Hit>& hits() const { return hits_; }

private:
    bool Matches(const std::string& name) const {
        return std::search(name.begin(), name.end(), needle_.begin(), needle_.end(),
                           [](char a, char b) { return Lower(a) == b; }) != name.end();
    }

    void Record(const std::string& path, unsigned type, int source) {
        Hit& hit = hits_[path];
        if (source < 0) {
            hit.live = true;
            hit.type = type;
            return;
        }
        if (!hit.live) hit.type = type;
        hit.snapshots.push_back(static_cast<size_t>(source));
    }

    // The entries of `dir`, read whole before any is entered, so that one
    // descriptor is held per level. 0 or an errno value.
    int Read(DIR* dir, bool skipSnapshots, std::vector<Entry>& entries) {
        while (true) {
            errno = 0;
            const dirent* entry = readdir(dir);
            if (entry == nullptr) return errno;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (skipSnapshots && std::strcmp(name, "#snapshot") == 0) continue;
            if (visited_ == kMostEntries) {
                truncated_ = true;
                return 0;
            }
            ++visited_;
            unsigned type = DTTOIF(entry->d_type);
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status {};
                if (fstatat(dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = status.st_mode & S_IFMT;
            }
            entries.push_back({name, type});
        }
    }

    int Folder(UniqueFd folder, const std::string& prefix, int source, bool skipSnapshots) {
        struct stat own {};
        if (fstat(folder.get(), &own) != 0) return errno;
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(folder.get()), closedir);
        if (!dir) return errno;
        folder.release();
        std::vector<Entry> entries;
        if (const int failed = Read(dir.get(), skipSnapshots, entries)) return failed;
        for (const Entry& entry : entries) {
            if (Matches(entry.name)) Record(Joined(prefix, entry.name), entry.type, source);
        }
        for (const Entry& entry : entries) {
            if (truncated_) return 0;
            if (!S_ISDIR(entry.type)) continue;
            UniqueFd child(::openat(dirfd(dir.get()), entry.name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) {
                // Gone, replaced by a link, or not the user's to read.
                if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES ||
                    errno == EPERM) {
                    continue;
                }
                return errno;
            }
            bool mountRoot = false;
            if (const int failed = IsMountRoot(child.get(), own, mountRoot)) return failed;
            if (mountRoot) continue;
            if (const int failed =
                    Folder(std::move(child), Joined(prefix, entry.name), source, false)) {
                return failed;
            }
        }
        return 0;
    }

    static std::string Joined(const std::string& prefix, const std::string& name) {
        return prefix.empty() ? name : prefix + "/" + name;
    }

    std::string needle_;
    uint64_t visited_ = 0;
    bool truncated_ = false;
    std::map<std::string, Hit> hits_;
};

}  // namespace

// Every item below a live folder whose name holds the text, found in the
// live tree and in that folder's copy in each shown snapshot (only the
// live tree where snapshot browsing is off), one hit per path with where
// it is found: live, and the snapshots oldest first. The live tree is
// walked first, then the snapshots in order, until the bound on entries.
void Find(FilesRequest& request) {
    Located at;
    std::string text;
    uint64_t offset = 0;
    uint64_t limit = 0;
    if (!request.Locate(Access::ReadOnly, at)) return;
    if (!at.snapshot.empty()) {
        return request.Fail(kFilesBadParameter,
                            "find walks a live folder: give its path without #snapshot",
                            Refusal("path"));
    }
    if (!request.Text("name", true, text)) return;
    if (text.empty() || text.size() > kMostNameBytes) {
        return request.Fail(kFilesBadParameter, "the parameter name must be 1 to 255 bytes",
                            Refusal("name"));
    }
    if (!request.Count("offset", 0, UINT32_MAX, offset) ||
        !request.Count("limit", kDefaultPage, kMaxPage, limit)) {
        return;
    }
    UniqueFd folder;
    if (!OpenFolder(request, at, folder)) return;

    Finder finder(text);
    const bool shareRoot = at.below.empty();
    if (const int failed = finder.Walk(std::move(folder), -1, shareRoot)) {
        return request.FailErrno(failed, "cannot read below " + at.SharePath());
    }
    std::vector<ShownSnapshot> shown;
    if (at.share->snapshotBrowsing) {
        if (const int failed = ShownSnapshots(*at.share, shown)) {
            return request.FailErrno(failed, "cannot read the snapshots of /" + at.share->name);
        }
    }
    UniqueFd snapshots;
    if (!shown.empty()) {
        if (const int failed =
                OpenBeneath(at.shareRoot.get(), {"#snapshot"}, O_PATH | O_DIRECTORY, snapshots)) {
            return request.FailErrno(failed, "cannot open the snapshots of /" + at.share->name);
        }
    }
    for (size_t i = 0; i < shown.size() && !finder.truncated(); ++i) {
        UniqueFd copy;
        // A snapshot without the folder, or where the user may not read it,
        // adds nothing.
        if (OpenInCopy(snapshots.get(), shown[i].name, at.below, O_RDONLY | O_DIRECTORY, copy) !=
            0) {
            continue;
        }
        if (const int failed = finder.Walk(std::move(copy), static_cast<int>(i), shareRoot)) {
            return request.FailErrno(failed, "cannot read the snapshot " + shown[i].name);
        }
    }

    const std::map<std::string, Hit>& hits = finder.hits();
    const size_t first = static_cast<size_t>(std::min<uint64_t>(offset, hits.size()));
    const size_t end = static_cast<size_t>(std::min<uint64_t>(first + limit, hits.size()));
    auto it = hits.begin();
    std::advance(it, first);
    Json::Value page(Json::arrayValue);
    for (size_t i = first; i < end; ++i, ++it) {
        const std::string path = at.SharePath() + "/" + it->first;
        Json::Value hit(Json::objectValue);
        if (IsValidUtf8(path)) {
            hit["path"] = path;
        } else {
            hit["path"] = ToValidUtf8(path);
            hit["epath"] = PercentEncoded(path, true);
        }
        const size_t slash = it->first.rfind('/');
        PutName(hit, slash == std::string::npos ? it->first : it->first.substr(slash + 1));
        hit["type"] = TypeName(it->second.type);
        hit["live"] = it->second.live;
        Json::Value names(Json::arrayValue);
        for (const size_t index : it->second.snapshots) names.append(shown[index].name);
        hit["snapshots"] = names;
        page.append(hit);
    }
    Json::Value data(Json::objectValue);
    data["hits"] = page;
    data["total"] = static_cast<Json::UInt64>(hits.size());
    data["offset"] = static_cast<Json::UInt64>(first);
    data["truncated"] = finder.truncated();
    request.Answer(std::move(data));
}

}  // namespace orva::files
