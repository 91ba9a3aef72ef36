/*
 * Reads directory entries in blocks and hands each name to a callback.
 */
#include "common/dir_entries.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

namespace orva {

int ForEachEntry(int dirFd, const std::function<void(const char* name, unsigned char type)>& each) {
    // As much as readdir reads at once.
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const ssize_t got = getdents64(dirFd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        for (ssize_t at = 0; at < got;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
            // Records vary in length, so d_reclen leads to the next one.
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            // `name` points into the buffer, which the next read overwrites; a callback must copy
            // what it keeps.
            each(name, entry->d_type);
        }
    }
}

}  // namespace orva
