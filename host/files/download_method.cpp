#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "files/confined.h"
#include "files/files_error.h"
#include "files/methods.h"
#include "framework/host_request.h"

namespace orva::files {

namespace {

// What may be shown in the browser's own window: text, and pictures it
// draws itself (no SVG: it may hold script). Decided by the name alone;
// the answer says nosniff, so the browser does not guess otherwise.
struct MediaType {
    const char* extension;
    const char* type;
    bool showable;
};
constexpr MediaType kTypes[] = {
    {"txt", "text/plain; charset=utf-8", true}, {"log", "text/plain; charset=utf-8", true},
    {"md", "text/plain; charset=utf-8", true},  {"csv", "text/plain; charset=utf-8", true},
    {"png", "image/png", true},                 {"jpg", "image/jpeg", true},
    {"jpeg", "image/jpeg", true},               {"gif", "image/gif", true},
    {"webp", "image/webp", true},               {"bmp", "image/bmp", true},
    {"pdf", "application/pdf", false},          {"zip", "application/zip", false},
};

const MediaType* TypeOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return nullptr;
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const MediaType& known : kTypes) {
        if (extension == known.extension) return &known;
    }
    return nullptr;
}

// Changes whenever the content may have: the file's identity, size and
// modification time to the nanosecond.
std::string TagOf(const struct stat& status) {
    char tag[96];
    std::snprintf(tag, sizeof tag, "%llx-%llx-%llx-%llx.%lx",
                  static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino),
                  static_cast<unsigned long long>(status.st_size),
                  static_cast<unsigned long long>(status.st_mtim.tv_sec),
                  static_cast<unsigned long>(status.st_mtim.tv_nsec));
    return tag;
}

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

// Writes a folder into a zip as it walks it, below the folder it was
// given: everything under one top folder (so that unzipping it makes that
// one folder, not a spill of its files), each entry opened relative to its
// parent, no link followed (a link is stored as a link), no mount point
// entered, nothing but folders, files and links stored.
class ZipWriter {
public:
    explicit ZipWriter(int out) : archive_(archive_write_new()) {
        archive_write_set_format_zip(archive_);
        ok_ = archive_write_open_fd(archive_, out) == ARCHIVE_OK;
    }
    ~ZipWriter() { archive_write_free(archive_); }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // `folderFd` as the top folder `name`, and all it holds below it.
    // `shareRoot`: the live share's own folder, whose "#snapshot" holds the
    // snapshots and is not its content.
    bool AddTop(int folderFd, const std::string& name, bool shareRoot) {
        struct stat status {};
        if (fstat(folderFd, &status) != 0) return ok_ = false;
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                             archive_entry_free);
        archive_entry_set_perm(entry.get(), status.st_mode & 07777);
        archive_entry_set_mtime(entry.get(), status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
        archive_entry_set_pathname(entry.get(), (name + "/").c_str());
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        return Write(entry.get()) && AddFolder(folderFd, name + "/", shareRoot);
    }

    bool Finish() { return ok_ && archive_write_close(archive_) == ARCHIVE_OK; }

private:
    bool AddFolder(int folderFd, const std::string& prefix, bool shareRoot = false) {
        const int listed = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listed < 0) return ok_;  // unreadable: left out, as a copy would
        DIR* folder = fdopendir(listed);
        if (folder == nullptr) {
            ::close(listed);
            return ok_;
        }
        std::vector<std::string> names;
        while (const dirent* entry = readdir(folder)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (shareRoot && std::strcmp(name, "#snapshot") == 0) continue;
            names.emplace_back(name);
        }
        for (const std::string& name : names) {
            if (!ok_) break;
            AddEntry(dirfd(folder), name, prefix + name);
        }
        closedir(folder);
        return ok_;
    }

    void AddEntry(int parentFd, const std::string& name, const std::string& path) {
        struct statx looked {};
        if (statx(parentFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &looked) != 0) {
            return;  // gone since the folder was read
        }
        if ((looked.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
            (looked.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
            return;
        }
        const mode_t mode = looked.stx_mode;
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                             archive_entry_free);
        archive_entry_set_perm(entry.get(), mode & 07777);
        archive_entry_set_mtime(entry.get(), looked.stx_mtime.tv_sec, looked.stx_mtime.tv_nsec);
        if (S_ISDIR(mode)) {
            const int sub = ::openat(parentFd, name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return;
            archive_entry_set_pathname(entry.get(), (path + "/").c_str());
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            Write(entry.get());
            AddFolder(sub, path + "/");
            ::close(sub);
        } else if (S_ISLNK(mode)) {
            char target[4096];
            const ssize_t length = readlinkat(parentFd, name.c_str(), target, sizeof target - 1);
            if (length < 0) return;
            target[length] = '\0';
            archive_entry_set_pathname(entry.get(), path.c_str());
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), target);
            Write(entry.get());
        } else if (S_ISREG(mode)) {
            const int file = ::openat(parentFd, name.c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (file < 0) return;
            struct stat opened {};
            // What was opened is what is stored, whatever the name holds now.
            if (fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode)) {
                ::close(file);
                return;
            }
            archive_entry_set_pathname(entry.get(), path.c_str());
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), opened.st_size);
            if (Write(entry.get())) CopyData(file, opened.st_size);
            ::close(file);
        }
    }

    bool Write(archive_entry* entry) {
        const EntryLocale names(archive_entry_pathname(entry));
        if (ok_ && archive_write_header(archive_, entry) != ARCHIVE_OK) ok_ = false;
        return ok_;
    }

    // Exactly `size` bytes, as the entry's header said: a file that shrank
    // meanwhile is padded with zeros, one that grew is cut.
    void CopyData(int file, off_t size) {
        std::vector<char> buffer(64 * 1024);
        off_t left = size;
        while (ok_ && left > 0) {
            const ssize_t got = ::read(file, buffer.data(),
                                       static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(buffer.size()))));
            if (got < 0 && errno == EINTR) continue;
            const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
            if (n == 0) {
                std::fill(buffer.begin(), buffer.end(), '\0');
                const size_t pad = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(buffer.size())));
                if (archive_write_data(archive_, buffer.data(), pad) < 0) ok_ = false;
                left -= static_cast<off_t>(pad);
                continue;
            }
            if (archive_write_data(archive_, buffer.data(), n) < 0) ok_ = false;
            left -= static_cast<off_t>(n);
        }
    }

    archive* archive_;
    bool ok_ = false;
};

}  // namespace

// One file, or a folder as a zip, handed to the host to stream (the route
// GET /api/download); the file is opened here, as the user, below the
// share or snapshot it is in.
void Download(FilesRequest& request) {
    Located at;
    if (!request.Locate(Access::ReadOnly, at)) return;
    const Json::Value shown = request.Param("inline");
    const bool inlineAsked = shown == "1" || shown == true;
    UniqueFd item;
    if (const int failed = OpenBeneath(at.root.get(), at.below, O_RDONLY | O_NONBLOCK, item)) {
        return request.FailErrno(failed, "cannot open " + at.SharePath());
    }
    struct stat status {};
    if (fstat(item.get(), &status) != 0) {
        return request.FailErrno(errno, "cannot look at " + at.SharePath());
    }
    orva::Download download;
    download.name = at.below.empty() ? (at.snapshot.empty() ? at.share->name : at.snapshot)
                                     : at.below.back();
    download.tag = TagOf(status);
    download.modified = status.st_mtim.tv_sec;
    if (S_ISREG(status.st_mode)) {
        const MediaType* type = TypeOf(download.name);
        download.type = type != nullptr ? type->type : "application/octet-stream";
        download.inlineShown = inlineAsked && type != nullptr && type->showable;
        download.length = static_cast<uint64_t>(status.st_size);
        download.file = std::move(item);
    } else if (S_ISDIR(status.st_mode)) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return request.FailErrno(errno, "cannot make the zip of " + at.SharePath());
        }
        download.file.reset(ends[0]);
        download.streamed = true;
        download.type = "application/zip";
        // The zip's one top folder is the folder's own name (the share's or
        // the snapshot's for their root), as the zip itself is named.
        const std::string top = download.name;
        download.name += ".zip";
        auto folder = std::make_shared<UniqueFd>(std::move(item));
        auto out = std::make_shared<UniqueFd>(ends[1]);
        const bool shareRoot = at.snapshot.empty() && at.below.empty();
        download.produce = [folder, out, shareRoot, top] {
            bool written = false;
            {
                ZipWriter zip(out->get());
                written = zip.AddTop(folder->get(), top, shareRoot) && zip.Finish();
            }
            out->reset();
            return written;
        };
    } else {
        return request.Fail(kFilesWrongType, at.SharePath() + " is neither a file nor a folder");
    }
    HostResponse* host = dynamic_cast<HostResponse*>(request.response());
    if (host == nullptr) return request.Fail(kFilesSystemError, "downloads are served by the daemon");
    host->SetDownload(std::move(download));
}

}  // namespace orva::files
