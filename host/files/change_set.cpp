#include "files/change_set.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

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

// Below this many entries on either side a folder's two sides are looked
// at one after the other: starting a thread costs some tens of lookups.
constexpr size_t kEntriesForAHelper = 64;

ChangeSide Look(int folder, const std::string& name) noexcept {
    struct stat status {};
    if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return ChangeSide();
    return SideOf(status);
}

// sides[k] := what names[k] of `folder` is; `sides` is as long as `names`.
void LookAll(int folder, const std::vector<std::string>& names,
             std::vector<ChangeSide>& sides) noexcept {
    for (size_t k = 0; k < names.size(); ++k) sides[k] = Look(folder, names[k]);
}

// Both sides of a folder looked at, the earlier one in a thread of its own
// beside the caller's: the walk is one lookup per entry and side (a
// system call of a microsecond or two on a warm cache), and the two
// copies' lookups wait for nothing of each other. The thread is the
// caller's (its user's rights, as every thread starts with its maker's)
// and ends before this returns. Where no thread can be had, one side
// after the other.
void LookBoth(int from, const std::vector<std::string>& fromNames,
              std::vector<ChangeSide>& fromSides, int to, const std::vector<std::string>& toNames,
              std::vector<ChangeSide>& toSides) {
    std::thread helper;
    if (std::min(fromNames.size(), toNames.size()) >= kEntriesForAHelper) {
        try {
            helper = std::thread(LookAll, from, std::cref(fromNames), std::ref(fromSides));
        } catch (const std::system_error&) {
            // A limit on threads: this thread looks at both.
        }
    }
    LookAll(to, toNames, toSides);
    if (helper.joinable()) {
        helper.join();
    } else {
        LookAll(from, fromNames, fromSides);
    }
}

class Comparer {
public:
    explicit Comparer(ChangeSet& set) : set_(set) {}

    // Both folders' names are read whole and sorted, every entry looked
    // at, then merged; a folder on both sides is entered as it comes, so
    // that one pair of descriptors is held per level. `level`: how far
    // below the folder compared.
    int Folders(int from, int to, const std::string& prefix, bool shareRoot, unsigned level) {
        struct stat fromOwn {};
        struct stat toOwn {};
        if (fstat(from, &fromOwn) != 0 || fstat(to, &toOwn) != 0) return errno;
        std::vector<std::string> fromNames;
        std::vector<std::string> toNames;
        if (const int failed = Names(from, shareRoot, fromNames)) return failed;
        if (const int failed = Names(to, shareRoot, toNames)) return failed;
        if (set_.truncated) return 0;
        std::vector<ChangeSide> fromSides(fromNames.size());
        std::vector<ChangeSide> toSides(toNames.size());
        LookBoth(from, fromNames, fromSides, to, toNames, toSides);
        size_t i = 0;
        size_t j = 0;
        while ((i < fromNames.size() || j < toNames.size()) && !set_.truncated) {
            const bool takeFrom =
                j == toNames.size() || (i < fromNames.size() && fromNames[i] <= toNames[j]);
            const bool takeTo =
                i == fromNames.size() || (j < toNames.size() && toNames[j] <= fromNames[i]);
            const std::string& name = takeFrom ? fromNames[i] : toNames[j];
            const ChangeSide fromSide = takeFrom ? fromSides[i] : ChangeSide();
            const ChangeSide toSide = takeTo ? toSides[j] : ChangeSide();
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
                if (const int failed = Below(from, fromOwn, to, toOwn, name, path, level + 1)) {
                    return failed;
                }
            }
        }
        return 0;
    }

private:
    int Names(int folder, bool shareRoot, std::vector<std::string>& names) {
        if (const int failed = ReadNames(folder, names)) {
            if (!OutOfDescriptors(failed)) return failed;
            set_.truncated = true;
            return 0;
        }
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

    void Add(const std::string& path, ChangeKind kind, const ChangeSide& from,
             const ChangeSide& to) {
        if (set_.changes.size() == kMostChanges) {
            set_.truncated = true;
            return;
        }
        set_.changes.push_back({path, kind, from, to});
        ++set_.totals[static_cast<int>(kind)];
    }

    // A tree deeper than the walk's levels, or than the process's
    // descriptors reach (a pair a level), is a bound like the others: the
    // set says it stopped there, rather than the walk failing or running
    // past its stack.
    static bool OutOfDescriptors(int errnum) { return errnum == EMFILE || errnum == ENFILE; }

    // The folder `name` on both sides, compared below unless either is a
    // mount point; one the user may not read or that changed type since
    // it was looked at is not compared.
    int Below(int from, const struct stat& fromOwn, int to, const struct stat& toOwn,
              const std::string& name, const std::string& path, unsigned level) {
        if (level > kMostLevels) {
            set_.truncated = true;
            return 0;
        }
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const UniqueFd fromChild(openat(from, name.c_str(), flags));
        const int fromFailed = fromChild.valid() ? 0 : errno;
        const UniqueFd toChild(openat(to, name.c_str(), flags));
        const int toFailed = toChild.valid() ? 0 : errno;
        if (OutOfDescriptors(fromFailed) || OutOfDescriptors(toFailed)) {
            set_.truncated = true;
            return 0;
        }
        if (!fromChild.valid() || !toChild.valid()) {
            ++set_.unreadable;
            return 0;
        }
        bool fromMount = false;
        bool toMount = false;
        if (const int failed = IsMountRoot(fromChild.get(), fromOwn, fromMount)) return failed;
        if (const int failed = IsMountRoot(toChild.get(), toOwn, toMount)) return failed;
        if (fromMount || toMount) return 0;
        return Folders(fromChild.get(), toChild.get(), path, false, level);
    }

    ChangeSet& set_;
    uint64_t looked_ = 0;
};

}  // namespace

int CompareFolders(int fromFd, int toFd, bool shareRoot, ChangeSet& set) {
    Comparer comparer(set);
    return comparer.Folders(fromFd, toFd, "", shareRoot, 0);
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
            static_cast<long long>(change.from.size),
            static_cast<long long>(change.from.mtime.tv_sec), change.from.mtime.tv_nsec,
            change.to.mode, static_cast<long long>(change.to.size),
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
