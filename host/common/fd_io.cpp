/*
 * Loops over write(2) and read(2) until the buffer is out or the file ends, so callers never see a
 * partial transfer.
 */
#include "common/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace orva {

bool WriteAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // write sets no errno when it returns 0, and trying again could loop forever.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// After a failure, out still holds what was read before it.
bool ReadToEnd(int fd, std::string& out) {
    char buffer[65536];
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace orva
