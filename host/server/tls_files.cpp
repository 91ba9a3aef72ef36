/*
 * Opens two configured PEM files in turn, judges each open descriptor by kind, size, owner and
 * permission bits, and only then reads its text. Both go through the same checks, the certificate
 * first; the key has one more, and the first failure ends the work with its message in `error`.
 */
#include "server/tls_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "common/fd_io.h"
#include "common/text.h"

namespace orva {

namespace {

// Checked on the open file, not on its name: what is read is what was
// checked. A link (as certbot's live/ folder has) is followed.
bool ReadChecked(const std::string& path, bool secret, std::string& text, std::string& error) {
    constexpr off_t kMostBytes = 1 << 20;
    // Non-blocking, so that opening a FIFO does not wait for a writer; the regular-file check
    // below then refuses it.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) != 0) {
        error = ErrnoText("cannot read " + path);
        return false;
    }
    if (!S_ISREG(status.st_mode) || status.st_size > kMostBytes) {
        error = path + ": not a PEM file (a regular file of at most 1 MiB)";
        return false;
    }
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
        error = path + ": owned by uid " + std::to_string(status.st_uid) +
                ", who could change it; chown root " + path;
        return false;
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + ": others may change it; chmod go-w " + path;
        return false;
    }
    // Mode 0644 passes for the certificate but not for the key; 0640 passes for both, as group
    // reading is not tested.
    if (secret && (status.st_mode & S_IROTH) != 0) {
        error = path + ": the private key is readable by others; chmod o-r " + path;
        return false;
    }
    if (!ReadToEnd(fd.get(), text)) {
        error = ErrnoText("cannot read " + path);
        return false;
    }
    return true;
}

}  // namespace

bool ReadTlsFiles(const ServerSettings& settings, std::string& certificate, std::string& key,
                  std::string& error) {
    return ReadChecked(settings.tlsCertificate, false, certificate, error) &&
           ReadChecked(settings.tlsPrivateKey, true, key, error);
}

}  // namespace orva
