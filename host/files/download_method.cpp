#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "files/confined.h"
#include "files/files_error.h"
#include "files/folder_zip.h"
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

// The file, opened here as the user below the share or snapshot it is in,
// handed to the host; or the request answered with why not.
void OpenDownload(FilesRequest& request) {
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
        std::string unloaded;
        const FolderZipWriter writeZip = LoadFolderZipWriter(unloaded);
        if (writeZip == nullptr) {
            return request.Fail(kFilesSystemError,
                                "cannot make the zip of " + at.SharePath() + ": " + unloaded);
        }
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
        const std::string where = at.SharePath();
        download.produce = [writeZip, folder, out, shareRoot, top, where] {
            std::string problem;
            const bool whole = writeZip(folder->get(), top, shareRoot, out->get(), problem);
            out->reset();
            // The daemon logs that the download was cut off; why, here.
            if (!whole && !problem.empty()) {
                syslog(LOG_WARNING, "the zip of %s stopped short: %s", where.c_str(),
                       problem.c_str());
            }
            return whole;
        };
    } else {
        return request.Fail(kFilesWrongType, at.SharePath() + " is neither a file nor a folder");
    }
    HostResponse* host = dynamic_cast<HostResponse*>(request.response());
    if (host == nullptr) return request.Fail(kFilesSystemError, "downloads are served by the daemon");
    host->SetDownload(std::move(download));
}

// The HTTP status of a download refused: its JSON body says why, the
// status says it to the browser.
unsigned RefusedStatus(int code) {
    switch (code) {
        case kFilesBadParameter: return 400;
        case kFilesNoAccess:
        case kFilesDenied:
        case kFilesLeadsOut: return 403;
        case kFilesNoBrowsing:
        case kFilesNoSnapshot:
        case kFilesNotFound: return 404;
        case kFilesWrongType: return 409;
        default: return 500;
    }
}

}  // namespace

// One file, or a folder as a zip, handed to the host to stream (the route
// GET /api/download).
void Download(FilesRequest& request) {
    OpenDownload(request);
    HostResponse* host = dynamic_cast<HostResponse*>(request.response());
    if (host != nullptr && host->IsSet() && host->code() != 0) {
        host->SetHttpStatus(RefusedStatus(host->code()));
    }
}

}  // namespace orva::files
