/*
 * Copies POSIX ACLs between two open files as raw extended attributes, the access ACL first,
 * stopping at the first error.
 */
#include "common/acl.h"

#include <sys/xattr.h>

#include <cerrno>
#include <vector>

namespace orva {

namespace {

int CopyAcl(int from, int to, const char* name) {
    std::vector<char> value(256);
    ssize_t length;
    // ERANGE means the buffer is too small: it doubles from 256 to 512, 1024 and on.
    while ((length = fgetxattr(from, name, value.data(), value.size())) < 0 && errno == ERANGE) {
        value.resize(value.size() * 2);
    }
    // With no ACL to read, `to` is left unchanged.
    if (length < 0) return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
    return fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0) == 0 ? 0 : errno;
}

}  // namespace

int CopyAcls(int from, int to, bool directory) {
    if (const int error = CopyAcl(from, to, "system.posix_acl_access")) return error;
    return directory ? CopyAcl(from, to, "system.posix_acl_default") : 0;
}

}  // namespace orva
