#include "common/safe_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"

namespace orva {

bool IsSafeFile(const std::string& path, bool secret, std::string& error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = ErrnoText(path);
        return false;
    }
    // Root's (or, for a daemon run by another user, such as `orva demo`,
    // that user's), and no one else's to write.
    const uid_t self = geteuid();
    if (st.st_uid != 0 && st.st_uid != self) {
        error = path + ": refused: it is owned by uid " + std::to_string(st.st_uid) +
                ", neither root nor the user running this (chown " +
                (self == 0 ? std::string("root") : std::to_string(self)) + " " + path + ")";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + ": refused: it is writable by its group or by others (chmod go-w " +
                path + ")";
        return false;
    }
    if (secret && (st.st_mode & S_IROTH) != 0) {
        error = path + ": refused: it is readable by others and holds password hashes (chmod o-r " +
                path + ")";
        return false;
    }
    return true;
}

}  // namespace orva
