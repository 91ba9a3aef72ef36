#include "files/folder_zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "common/text.h"
#include "common/utf8.h"

namespace orva::files {

namespace {

// The zip format marks a name as UTF-8 entry by entry (general-purpose bit
// 11). libarchive's zip writer sets that mark on a name that is not ASCII
// when the calling thread's character set is UTF-8, and otherwise writes
// the name's bytes as they are; the worker runs in the C locale. So each
// entry is written in a UTF-8 locale when its name is UTF-8, and in the C
// locale when it is not: its bytes kept, unmarked. Where the system has no
// C.UTF-8 locale, no name is marked.
class EntryLocale {
public:
    explicit EntryLocale(const std::string& name) {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        static const locale_t plain = newlocale(LC_CTYPE_MASK, "C", locale_t{});
        const locale_t chosen = utf8 != locale_t{} && IsValidUtf8(name) ? utf8 : plain;
        if (chosen != locale_t{}) before_ = uselocale(chosen);
    }
    ~EntryLocale() {
        if (before_ != locale_t{}) uselocale(before_);
    }
    EntryLocale(const EntryLocale&) = delete;
    EntryLocale& operator=(const EntryLocale&) = delete;

private:
    locale_t before_{};
};

using Entry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

Entry NewEntry(const std::string& path, mode_t mode, const struct timespec& modified) {
    Entry entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_perm(entry.get(), mode & 07777);
    archive_entry_set_mtime(entry.get(), modified.tv_sec, modified.tv_nsec);
    return entry;
}

// A folder being written: what it held when it was read, how far the walk
// has come through it, and which folder it is, to know it again when the
// walk comes back to it.
struct Level {
    std::string prefix;  // its entries' path in the zip: "top/a/b/"
    std::vector<std::string> names;
    size_t next = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

class ZipWriter {
public:
    explicit ZipWriter(int out) : archive_(archive_write_new()) {
        archive_write_set_format_zip(archive_);
        if (archive_write_open_fd(archive_, out) != ARCHIVE_OK) Fail(ArchiveProblem());
    }
    ~ZipWriter() { archive_write_free(archive_); }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    bool Write(int folderFd, const std::string& top, bool shareRoot) {
        UniqueFd current(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat status {};
        if (!current.valid() || fstat(current.get(), &status) != 0) {
            return Fail(ErrnoText("cannot open " + top));
        }
        Entry entry = NewEntry(top + "/", status.st_mode, status.st_mtim);
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        if (!WriteHeader(entry.get())) return false;
        // Only the folder the walk is in is held open; going back up, its
        // parent is opened again through "..", and is the same folder
        // unless the one below was moved elsewhere meanwhile.
        std::vector<Level> levels;
        levels.push_back(Read(current.get(), status, top + "/", shareRoot));
        while (ok_) {
            Level& level = levels.back();
            if (level.next == level.names.size()) {
                const std::string done = level.prefix;
                levels.pop_back();
                if (levels.empty()) break;
                UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                struct stat back {};
                if (!parent.valid() || fstat(parent.get(), &back) != 0) {
                    return Fail(ErrnoText("cannot go back to " + levels.back().prefix));
                }
                if (back.st_dev != levels.back().device || back.st_ino != levels.back().inode) {
                    return Fail(done + " was moved while it was being zipped");
                }
                current = std::move(parent);
                continue;
            }
            const std::string name = level.names[level.next++];
            const std::string path = level.prefix + name;
            UniqueFd sub;
            struct stat subStatus {};
            if (AddEntry(current.get(), name, path, sub, subStatus) && sub.valid()) {
                levels.push_back(Read(sub.get(), subStatus, path + "/", false));
                current = std::move(sub);
            }
        }
        if (ok_ && archive_write_close(archive_) != ARCHIVE_OK) Fail(ArchiveProblem());
        return ok_;
    }

    const std::string& problem() const { return problem_; }

private:
    // The folder's names now; one that cannot be read is written empty, as
    // a copy would leave it.
    static Level Read(int folderFd, const struct stat& status, const std::string& prefix,
                      bool shareRoot) {
        Level level;
        level.prefix = prefix;
        level.device = status.st_dev;
        level.inode = status.st_ino;
        const int listed = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listed < 0) return level;
        DIR* folder = fdopendir(listed);
        if (folder == nullptr) {
            ::close(listed);
            return level;
        }
        while (const dirent* entry = readdir(folder)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (shareRoot && std::strcmp(name, "#snapshot") == 0) continue;
            level.names.emplace_back(name);
        }
        closedir(folder);
        return level;
    }

    // Writes the entry `name` of `parentFd`; a folder written is left open
    // in `folder`, for the walk to go into. False when the zip failed.
    bool AddEntry(int parentFd, const std::string& name, const std::string& path, UniqueFd& folder,
                  struct stat& folderStatus) {
        struct statx looked {};
        if (statx(parentFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &looked) != 0) {
            return true;  // gone since the folder was read
        }
        if ((looked.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
            (looked.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
            return true;
        }
        const mode_t mode = looked.stx_mode;
        const struct timespec modified = {looked.stx_mtime.tv_sec, looked.stx_mtime.tv_nsec};
        if (S_ISDIR(mode)) {
            UniqueFd sub(
                ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid() || fstat(sub.get(), &folderStatus) != 0) return true;
            Entry entry = NewEntry(path + "/", mode, modified);
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            if (!WriteHeader(entry.get())) return false;
            folder = std::move(sub);
        } else if (S_ISLNK(mode)) {
            char target[4096];
            const ssize_t length = readlinkat(parentFd, name.c_str(), target, sizeof target - 1);
            if (length < 0) return true;
            target[length] = '\0';
            Entry entry = NewEntry(path, mode, modified);
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), target);
            return WriteHeader(entry.get());
        } else if (S_ISREG(mode)) {
            UniqueFd file(
                ::openat(parentFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!file.valid()) return true;
            struct stat opened {};
            // What was opened is what is stored, whatever the name holds now.
            if (fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return true;
            Entry entry = NewEntry(path, mode, modified);
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), opened.st_size);
            if (WriteHeader(entry.get())) CopyData(file.get(), opened.st_size, path);
        }
        return ok_;
    }

    bool WriteHeader(archive_entry* entry) {
        const EntryLocale names(archive_entry_pathname(entry));
        if (ok_ && archive_write_header(archive_, entry) != ARCHIVE_OK) Fail(ArchiveProblem());
        return ok_;
    }

    // Exactly `size` bytes, as the entry's header said: a file that shrank
    // meanwhile is padded with zeros, one that grew is cut. One that cannot
    // be read fails the zip: its entry would hold what the file does not.
    void CopyData(int file, off_t size, const std::string& path) {
        std::vector<char> buffer(64 * 1024);
        off_t left = size;
        while (ok_ && left > 0) {
            const size_t step =
                static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(buffer.size())));
            const ssize_t got = ::read(file, buffer.data(), step);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                Fail(ErrnoText("cannot read " + path));
                return;
            }
            size_t n = static_cast<size_t>(got);
            if (n == 0) {
                std::fill(buffer.begin(), buffer.end(), '\0');
                n = step;
            }
            if (archive_write_data(archive_, buffer.data(), n) < 0) Fail(ArchiveProblem());
            left -= static_cast<off_t>(n);
        }
    }

    // A pipe that broke is the reader gone away: nothing to tell.
    std::string ArchiveProblem() const {
        if (archive_errno(archive_) == EPIPE) return "";
        const char* text = archive_error_string(archive_);
        return text != nullptr ? text : "the zip could not be written";
    }

    bool Fail(const std::string& problem) {
        if (ok_) problem_ = problem;
        ok_ = false;
        return false;
    }

    archive* archive_;
    bool ok_ = true;
    std::string problem_;
};

}  // namespace

}  // namespace orva::files

extern "C" bool orva_write_folder_zip(int folderFd, const std::string& top, bool shareRoot, int out,
                                      std::string& problem) {
    orva::files::ZipWriter zip(out);
    const bool whole = zip.Write(folderFd, top, shareRoot);
    problem = zip.problem();
    return whole;
}
