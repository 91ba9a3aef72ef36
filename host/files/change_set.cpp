#include "files/change_set.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/unique_fd.h"
#include "common/tree.h"
#include "context/temporary_record.h"
#include "files/confined.h"

namespace orva::files {

const char* KindName(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Added: return "added";
        case ChangeKind::Removed: return "removed";
        case ChangeKind::Modified: return "modified";
        case ChangeKind::Type: return "type";
    }
    return "modified";
}

ChangeSide SideOf(const struct stat& status) {
    ChangeSide side;
    side.there = true;
    side.mode = status.st_mode;
    side.size = status.st_size;
    side.mtime = status.st_mtim;
    return side;
}

bool Differ(const ChangeSide& a, const ChangeSide& b) {
    if ((a.mode & 07777) != (b.mode & 07777)) return true;
    if (S_ISDIR(a.mode)) return false;
    return a.size != b.size || a.mtime.tv_sec != b.mtime.tv_sec ||
           a.mtime.tv_nsec != b.mtime.tv_nsec;
}

namespace {

bool IsTemporary(const std::string& name) {
    return name.compare(0, sizeof kTemporaryPrefix - 1, kTemporaryPrefix) == 0;
}

class Comparer {
public:
    explicit Comparer(ChangeSet& set) : set_(set) {}

    // Both folders' names are read whole and sorted, then merged; a
    // folder on both sides is entered as it comes, so that one pair of
    // descriptors is held per level.
    int Folders(int from, int to, const std::string& prefix, bool shareRoot) {
        struct stat fromOwn {};
        struct stat toOwn {};
        if (fstat(from, &fromOwn) != 0 || fstat(to, &toOwn) != 0) return errno;
        std::vector<std::string> fromNames;
        std::vector<std::string> toNames;
        if (const int failed = Names(from, shareRoot, fromNames)) return failed;
        if (const int failed = Names(to, shareRoot, toNames)) return failed;
        size_t i = 0;
        size_t j = 0;
        while ((i < fromNames.size() || j < toNames.size()) && !set_.truncated) {
            const bool takeFrom = j == toNames.size() ||
                                  (i < fromNames.size() && fromNames[i] <= toNames[j]);
            const bool takeTo = i == fromNames.size() ||
                                (j < toNames.size() && toNames[j] <= fromNames[i]);
            const std::string& name = takeFrom ? fromNames[i] : toNames[j];
            ChangeSide fromSide;
            ChangeSide toSide;
            if (takeFrom) fromSide = Look(from, name);
            if (takeTo) toSide = Look(to, name);
            if (takeFrom) ++i;
            if (takeTo) ++j;
            if (!fromSide.there && !toSide.there) continue;  // gone while read
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            if (!fromSide.there || !toSide.there) {
                Add(path, toSide.there ? ChangeKind::Added : ChangeKind::Removed, fromSide, toSide);
                continue;
            }
            if ((fromSide.mode & S_IFMT) != (toSide.mode & S_IFMT)) {
                Add(path, ChangeKind::Type, fromSide, toSide);
                continue;
            }
            if (Differ(fromSide, toSide)) Add(path, ChangeKind::Modified, fromSide, toSide);
            if (S_ISDIR(fromSide.mode)) {
                if (const int failed = Below(from, fromOwn, to, toOwn, name, path)) return failed;
            }
        }
        return 0;
    }

private:
    int Names(int folder, bool shareRoot, std::vector<std::string>& names) {
        if (const int failed = ReadNames(folder, names)) return failed;
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [shareRoot](const std::string& name) {
                                       return IsTemporary(name) ||
                                              (shareRoot && name == "#snapshot");
                                   }),
                    names.end());
        std::sort(names.begin(), names.end());
        if (looked_ + names.size() > kMostComparedEntries) set_.truncated = true;
        looked_ += names.size();
        return 0;
    }

    ChangeSide Look(int folder, const std::string& name) {
        struct stat status {};
        if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return ChangeSide();
        return SideOf(status);
    }

    void Add(const std::string& path, ChangeKind kind, const ChangeSide& from,
             const ChangeSide& to) {
        if (set_.changes.size() == kMostChanges) {
            set_.truncated = true;
            return;
        }
        set_.changes.push_back({path, kind, from, to});
        ++set_.totals[static_cast<int>(kind)];
    }

    // The folder `name` on both sides, compared below unless either is a
    // mount point; one the user may not read or that changed type since
    // it was looked at is not compared.
    int Below(int from, const struct stat& fromOwn, int to, const struct stat& toOwn,
              const std::string& name, const std::string& path) {
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const UniqueFd fromChild(openat(from, name.c_str(), flags));
        const UniqueFd toChild(openat(to, name.c_str(), flags));
        if (!fromChild.valid() || !toChild.valid()) {
            ++set_.unreadable;
            return 0;
        }
        bool fromMount = false;
        bool toMount = false;
        if (const int failed = IsMountRoot(fromChild.get(), fromOwn, fromMount)) return failed;
        if (const int failed = IsMountRoot(toChild.get(), toOwn, toMount)) return failed;
        if (fromMount || toMount) return 0;
        return Folders(fromChild.get(), toChild.get(), path, false);
    }

    ChangeSet& set_;
    uint64_t looked_ = 0;
};

}  // namespace

int CompareFolders(int fromFd, int toFd, bool shareRoot, ChangeSet& set) {
    Comparer comparer(set);
    return comparer.Folders(fromFd, toFd, "", shareRoot);
}

std::string ChangeDigest(const ChangeSet& set) {
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                     EVP_MD_CTX_free);
    const auto add = [&context](const void* bytes, size_t size) {
        EVP_DigestUpdate(context.get(), bytes, size);
    };
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    for (const Change& change : set.changes) {
        // The path with its NUL: no name holds one, so no two change sets
        // give the same bytes.
        add(change.path.c_str(), change.path.size() + 1);
        char fields[200];
        const int length = std::snprintf(
            fields, sizeof fields, "%d %o %lld %lld %ld %o %lld %lld %ld;",
            static_cast<int>(change.kind), change.from.mode,
            static_cast<long long>(change.from.size), static_cast<long long>(change.from.mtime.tv_sec),
            change.from.mtime.tv_nsec, change.to.mode, static_cast<long long>(change.to.size),
            static_cast<long long>(change.to.mtime.tv_sec), change.to.mtime.tv_nsec);
        add(fields, static_cast<size_t>(length));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int k = 0; k < size; ++k) {
        hex += kHex[digest[k] >> 4];
        hex += kHex[digest[k] & 15];
    }
    return hex;
}

}  // namespace orva::files
