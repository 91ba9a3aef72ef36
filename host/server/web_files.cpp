/*
 * Turns a folder into an in-memory table from file name to bytes, media type and entity tag, and
 * answers lookups from that table alone. OpenWebFolder gives the descriptor that Load lists and
 * opens entries against; until a Load succeeds, Find has nothing to return. EntityTagListed
 * compares a request's header with a tag of the form Load stores, and DefaultWebDir works out a
 * folder from the running binary's own path.
 */
#include "server/web_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>


namespace orva {

namespace {

// By extension; what is not listed is served as bytes, which a browser
// (told nosniff) neither runs nor shows as a page.
std::string MediaType(const std::string& name) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
    };
    for (const auto& [extension, type] : kTypes) {
        const size_t length = std::strlen(extension);
        // The name must be longer than the extension, so a file called just ".js" is served as
        // bytes; case counts, so "A.PNG" is too.
        if (name.size() > length && name.compare(name.size() - length, length, extension) == 0) {
            return type;
        }
    }
    return "application/octet-stream";
}

// The first 128 bits of the bytes' SHA-256, in hex and quoted.
bool EntityTag(const std::string& bytes, std::string& etag) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    etag = "\"";
    // 16 bytes give 32 hex digits, so a tag is 34 characters with its quotes.
    for (unsigned int i = 0; i < 16 && i < length; ++i) {
        etag += kHex[digest[i] >> 4];
        etag += kHex[digest[i] & 0xf];
    }
    etag += '"';
    return true;
}

// Reads at most `limit` bytes, and one more to tell that there were more.
bool ReadBounded(int fd, size_t limit, std::string& out) {
    char buffer[64 * 1024];
    // At exactly `limit` bytes one more read is needed to learn whether the file ends there. What
    // comes past the limit, up to one buffer, stays in `out`, where the caller sees it in the
    // size.
    while (out.size() <= limit) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

}  // namespace

UniqueFd OpenWebFolder(const std::string& dir, std::string& error) {
    UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        error = "cannot open the web application's folder " + dir + ": " + std::strerror(errno) +
                " (set www_dir, or build or install the web application)";
    }
    return folder;
}

bool WebFiles::Load(const UniqueFd& folder, const std::string& dir, std::string& error) {
    const std::string where = "the web application's folder " + dir;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and `folder`
    // stays open for openat. The two share one read position: Load counts on a folder that has not
    // been listed through this descriptor before.
    const int listFd = dup(folder.get());
    std::unique_ptr<DIR, int (*)(DIR*)> listing(listFd < 0 ? nullptr : fdopendir(listFd), closedir);
    if (listing == nullptr) {
        if (listFd >= 0) close(listFd);
        error = "cannot list " + where + ": " + std::strerror(errno);
        return false;
    }
    std::map<std::string, WebFile> files;
    size_t total = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; errno, cleared before each call,
        // tells them apart after the loop.
        errno = 0;
        const dirent* entry = readdir(listing.get());
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Non-blocking: a FIFO left in the folder is passed over, not waited on.
        UniqueFd fd(openat(folder.get(), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid() || fstat(fd.get(), &st) != 0) {
            if (errno == ELOOP) continue;  // a symbolic link
            error = "cannot read " + dir + "/" + name + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) continue;
        // Checked before the body is read: the 100th regular file is taken, the 101st refuses the
        // folder.
        if (files.size() == kMaxWebFiles) {
            error = where + " holds more than " + std::to_string(kMaxWebFiles) + " files";
            return false;
        }
        WebFile file;
        // `total` is at most kMaxWebBytes here, since going past it returns below, so the
        // subtraction cannot wrap.
        if (!ReadBounded(fd.get(), kMaxWebBytes - total, file.body)) {
            error = "cannot read " + dir + "/" + name + ": " + std::strerror(errno);
            return false;
        }
        total += file.body.size();
        if (total > kMaxWebBytes) {
            error = where + " holds more than " + std::to_string(kMaxWebBytes / (1024 * 1024)) +
                    " MiB";
            return false;
        }
        file.type = MediaType(name);
        if (!EntityTag(file.body, file.etag)) {
            error = "cannot take the digest of " + dir + "/" + name;
            return false;
        }
        files.emplace(name, std::move(file));
    }
    if (errno != 0) {
        error = "cannot list " + where + ": " + std::strerror(errno);
        return false;
    }
    if (files.count("index.html") == 0) {
        error = where + " has no index.html";
        return false;
    }
    // Replaced only once everything has passed: a failed Load leaves the earlier table as it was.
    files_ = std::move(files);
    return true;
}

// The pointer leads into files_, so it must not be kept across a later successful Load, which
// replaces the table.
const WebFile* WebFiles::Find(const std::string& path) const {
    if (path.empty() || path[0] != '/') return nullptr;
    const std::string name = path == "/" ? "index.html" : path.substr(1);
    // Only names read from the folder are found, so no "..", "/" or
    // encoded form can name anything else.
    const auto found = files_.find(name);
    return found == files_.end() ? nullptr : &found->second;
}

bool EntityTagListed(const std::string& ifNoneMatch, const std::string& etag) {
    size_t at = 0;
    while (at <= ifNoneMatch.size()) {
        size_t end = ifNoneMatch.find(',', at);
        if (end == std::string::npos) end = ifNoneMatch.size();
        std::string tag = ifNoneMatch.substr(at, end - at);
        // An element of blanks alone ends up empty: the first erase removes it all, and in the
        // second npos + 1 wraps to 0. An empty element matches no quoted tag.
        tag.erase(0, tag.find_first_not_of(" \t"));
        tag.erase(tag.find_last_not_of(" \t") + 1);
        if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
        if (tag == "*" || tag == etag) return true;
        at = end + 1;
    }
    return false;
}

std::string DefaultWebDir() {
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink adds no terminating zero, so the length it returns bounds the string.
    const std::string binary = length > 0 ? std::string(exe, static_cast<size_t>(length)) : "";
    const std::string bin = binary.substr(0, binary.rfind('/'));
    const std::string candidates[] = {bin + "/../www", bin + "/../../share/orva/www"};
    for (const std::string& candidate : candidates) {
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return candidate;
    }
    return candidates[0];
}

}  // namespace orva
