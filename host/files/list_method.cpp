#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "files/confined.h"
#include "files/files_error.h"
#include "files/methods.h"
#include "files/names.h"

namespace orva::files {

namespace {

// A page holds at most this many entries; the page asks for fewer with
// `limit`, the next with `offset`.
constexpr uint64_t kMaxPage = 5000;
constexpr uint64_t kDefaultPage = 1000;

// The answer's keys, never copied: jsoncpp duplicates a key given as text
// into every object, and again in every copy of it.
const Json::StaticString kType("type");
const Json::StaticString kSize("size");
const Json::StaticString kMtime("mtime");

// One entry's name, kept with the others in one buffer (NUL after each):
// sorting moves these small records, not thousands of strings.
struct Name {
    uint32_t offset = 0;
    uint32_t length = 0;
    bool folder = false;
};

// Folders first, then the rest, each group by name (bytes).
struct NameOrder {
    const std::string& names;
    bool operator()(const Name& a, const Name& b) const {
        if (a.folder != b.folder) return a.folder;
        const int order = std::memcmp(names.data() + a.offset, names.data() + b.offset,
                                      std::min(a.length, b.length));
        return order != 0 ? order < 0 : a.length < b.length;
    }
};

}  // namespace

const char* TypeName(unsigned mode) {
    if (S_ISDIR(mode)) return "folder";
    if (S_ISREG(mode)) return "file";
    if (S_ISLNK(mode)) return "link";
    return "other";
}

bool OpenFolder(FilesRequest& request, const Located& at, UniqueFd& folder) {
    UniqueFd item;
    if (const int failed = OpenBeneath(at.root.get(), at.below, O_PATH, item)) {
        request.FailErrno(failed, "cannot open " + at.SharePath());
        return false;
    }
    struct stat status {};
    if (fstat(item.get(), &status) != 0) {
        request.FailErrno(errno, "cannot look at " + at.SharePath());
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        request.Fail(kFilesWrongType, at.SharePath() + " is not a folder");
        return false;
    }
    folder.reset(::openat(item.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        request.FailErrno(errno, "cannot read " + at.SharePath());
        return false;
    }
    return true;
}

// One folder's entries, live or in a snapshot: folders first, then files,
// links and the rest, each group by name (bytes, as the file system has
// them). The names are read and sorted whole; only the page asked for is
// looked at further (one fstatat each), so that the pages of a folder of
// 10,000 entries each cost the page's own size and one read of the folder.
void List(FilesRequest& request) {
    Located at;
    uint64_t offset = 0;
    uint64_t limit = 0;
    if (!request.Locate(Access::ReadOnly, at) ||
        !request.Count("offset", 0, UINT32_MAX, offset) ||
        !request.Count("limit", kDefaultPage, kMaxPage, limit)) {
        return;
    }
    UniqueFd readable;
    if (!OpenFolder(request, at, readable)) return;
    const int folderFd = readable.release();
    DIR* folder = fdopendir(folderFd);
    if (folder == nullptr) {
        const int failed = errno;
        ::close(folderFd);
        return request.FailErrno(failed, "cannot read " + at.SharePath());
    }
    // The live share's root holds the snapshots' folder: not content.
    const bool shareRoot = at.snapshot.empty() && at.below.empty();
    std::string text;
    std::vector<Name> names;
    errno = 0;
    while (const dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (shareRoot && std::strcmp(name, "#snapshot") == 0) continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat looked {};
            isFolder = fstatat(dirfd(folder), name, &looked, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(looked.st_mode);
        }
        const size_t length = std::strlen(name);
        names.push_back(
            {static_cast<uint32_t>(text.size()), static_cast<uint32_t>(length), isFolder});
        text.append(name, length + 1);
    }
    const int readError = errno;
    if (readError != 0) {
        closedir(folder);
        return request.FailErrno(readError, "cannot read " + at.SharePath());
    }
    // Only the page is put in order: the entries before it and after it
    // are set apart first, each side in one pass.
    const size_t first = static_cast<size_t>(std::min<uint64_t>(offset, names.size()));
    const size_t end = static_cast<size_t>(std::min<uint64_t>(first + limit, names.size()));
    const NameOrder order{text};
    if (first > 0) std::nth_element(names.begin(), names.begin() + first, names.end(), order);
    if (end < names.size()) {
        std::nth_element(names.begin() + first, names.begin() + end, names.end(), order);
    }
    std::sort(names.begin() + first, names.begin() + end, order);

    // Each entry is built in its place, and the entries moved into the
    // answer: copying a page of 5,000 objects took a fifth of its time.
    Json::Value entries(Json::arrayValue);
    for (size_t i = first; i < end; ++i) {
        const char* name = text.data() + names[i].offset;
        struct stat looked {};
        if (fstatat(dirfd(folder), name, &looked, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // removed since the folder was read
        }
        Json::Value& entry = entries.append(Json::Value(Json::objectValue));
        PutName(entry, std::string(name, names[i].length));
        entry[kType] = Json::StaticString(TypeName(looked.st_mode));
        entry[kSize] = static_cast<Json::UInt64>(looked.st_size);
        entry[kMtime] = static_cast<Json::Int64>(looked.st_mtim.tv_sec);
    }
    closedir(folder);

    Json::Value data(Json::objectValue);
    data["path"] = at.SharePath();
    data["snapshot"] = at.snapshot.empty() ? Json::Value() : Json::Value(at.snapshot);
    data["access"] = at.access == Access::ReadWrite ? "rw" : "ro";
    data["total"] = static_cast<Json::UInt64>(names.size());
    data["offset"] = static_cast<Json::UInt64>(first);
    data["entries"] = std::move(entries);
    request.Answer(std::move(data));
}

}  // namespace orva::files
