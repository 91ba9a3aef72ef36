// The file manager's small services: the last error, the request's
// file-creation mask, the mapping of system error numbers, WfmEnum.
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include <orva/wfm.h>

#include "wfm/wfm_error.h"

namespace orva {

namespace {
thread_local int gLastError = kWfmOk;
}  // namespace

void SetWfmError(int code) { gLastError = code; }

}  // namespace orva

extern "C" {

int WfmLibGetErr(void) { return orva::gLastError; }

// Files a request creates are readable by all and writable by the owner.
uint32_t WfmLibUmask(void) { return umask(022); }

void WfmLibRestoreUmask(uint32_t saved) { umask(static_cast<mode_t>(saved & 0777)); }

int WfmParseErrnoToError(int errnum, const char* path, const char* action) {
    using namespace orva;
    syslog(LOG_DEBUG, "%s %s: %s", action ? action : "access", path ? path : "",
           std::strerror(errnum));
    switch (errnum) {
        case 0: return kWfmOk;
        case ENOENT:
        case ENOTDIR: return kWfmNoSuchFile;
        case EACCES:
        case EPERM: return kWfmPermissionDenied;
        case ENAMETOOLONG: return kWfmNameTooLong;
        case ELOOP:
        case EXDEV: return kWfmTooManyLinks;
        case EROFS: return kWfmReadOnly;
        case ENOSPC:
        case EDQUOT: return kWfmNoSpace;
        case EEXIST:
        case ENOTEMPTY: return kWfmExists;
        case ENOMEM: return kWfmOutOfMemory;
        default: return kWfmSystemError;
    }
}

}  // extern "C"

// Nothing to enumerate until a request asks for it.
WfmEnum::WfmEnum() = default;
WfmEnum::~WfmEnum() = default;
