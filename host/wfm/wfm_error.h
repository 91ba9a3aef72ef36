// The file-manager error codes the host's services set (read back through
// WfmLibGetErr). They reach API clients unchanged as error codes, so they
// lie apart from the modules' own codes (100-999). Documented in README.md.
#pragma once

namespace orva {

enum WfmError : int {
    kWfmOk = 0,
    // Path resolution.
    kWfmBadPath = 1001,       // empty, no leading "/", or a NUL byte
    kWfmDotComponent = 1002,  // a "." or ".." component
    kWfmUnknownShare = 1003,  // the first component names no share
    kWfmBadArgument = 1004,   // a required argument is null, or a size 0
    // Identity.
    kWfmUnknownUser = 1101,     // the user is not configured
    kWfmNotRequestUser = 1102,  // user or session is not the request's own
    kWfmIdentitySwitch = 1103,  // the system refused the switch
    // Mapped from system error numbers (WfmParseErrnoToError).
    kWfmNoSuchFile = 1201,        // ENOENT, ENOTDIR
    kWfmPermissionDenied = 1202,  // EACCES, EPERM
    kWfmNameTooLong = 1203,       // ENAMETOOLONG
    kWfmTooManyLinks = 1204,      // ELOOP, EXDEV (a link leaving the share)
    kWfmReadOnly = 1205,          // EROFS
    kWfmNoSpace = 1206,           // ENOSPC, EDQUOT
    kWfmExists = 1207,            // EEXIST, ENOTEMPTY
    kWfmOutOfMemory = 1208,       // ENOMEM
    kWfmSystemError = 1299,       // any other error number
    // Shares and snapshots.
    kWfmUnknownSnapshot = 1301,
    kWfmBadFilter = 1302,
    kWfmStateStore = 1303,  // the attribute store cannot be read
};

// Sets the code that WfmLibGetErr returns next.
void SetWfmError(int code);

}  // namespace orva
