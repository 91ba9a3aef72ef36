// The web application's files, which the front serves at "/" and
// "/<name>": every regular file of one folder, read whole into memory
// once, before the front enters its sandbox (which lets it open no file).
// The folder is opened by the master, as root, so that front_user need not
// be able to walk to it; its files are then read by the front as
// front_user, so that it serves nothing that user may not read.
// Each is kept with its media type, told by the name's extension, and an
// entity tag drawn from its bytes, so that a browser that asks again with
// If-None-Match is told it has the file already.
//
// The folder is the configuration's "www_dir", or else the one the build
// or the installation put beside orva-daemon (DefaultWebDir).
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "base/unique_fd.h"

namespace orva {

struct WebFile {
    std::string body;
    std::string type;  // Content-Type
    std::string etag;  // quoted, strong
};

// Bounds on what the front holds: a folder past them is refused whole, so
// that a wrong www_dir (a share, a home) cannot fill the front's memory.
constexpr size_t kMaxWebFiles = 100;
constexpr size_t kMaxWebBytes = 4 * 1024 * 1024;

// The folder `dir`, open; invalid, with `error` one line saying why,
// when it cannot be opened.
UniqueFd OpenWebFolder(const std::string& dir, std::string& error);

class WebFiles {
public:
    // Reads every regular file directly in `folder` (opened from `dir`,
    // which errors name); folders and other entries in it are passed
    // over, and no symbolic link is followed. False, with `error` one line
    // naming the folder and what is wrong, when it cannot be read, has no
    // index.html, or is past a bound.
    bool Load(const UniqueFd& folder, const std::string& dir, std::string& error);

    // The file a request's path names: "/" is index.html, "/name" a file
    // of the folder. Null for anything else.
    const WebFile* Find(const std::string& path) const;

private:
    std::map<std::string, WebFile> files_;
};

// Whether an If-None-Match value names `etag`: "*", or a comma-separated
// list of tags, weak ones ("W/...") compared as strong (RFC 9110 13.1.2).
bool EntityTagListed(const std::string& ifNoneMatch, const std::string& etag);

// <orva-daemon's folder>/../www (a build tree), else
// <orva-daemon's folder>/../../share/orva/www (installed, orva-daemon in
// <prefix>/lib/orva); the first that is a folder, or the first when
// neither is.
std::string DefaultWebDir();

}  // namespace orva
