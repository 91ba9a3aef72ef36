// The host's file-manager library as a module calls it: the identity switch,
// the file-creation mask, the file-manager error, path resolution and the
// directory enumerator that handlers hold.
#pragma once

#include <cstdint>
#include <string>

extern "C" {

// Switches the process's supplementary groups, effective gid and effective
// uid to those of `user`. `session` is the request's session id, or null
// when the switch is made for the login user without one. 0 on success,
// negative on failure with the reason in WfmLibGetErr.
int WfmLibUGIDSet(const char* session, const char* user);

// The code of the last file-manager failure on this thread.
int WfmLibGetErr(void);

// Sets the process's file-creation mask for a request and returns the
// previous one, which WfmLibRestoreUmask puts back.
uint32_t WfmLibUmask(void);
void WfmLibRestoreUmask(uint32_t saved);

// Maps a system error number to a file-manager error code. `path` is the
// path the error concerns and `action` what was being done to it; both only
// give context to the host's log and may be null.
int WfmParseErrnoToError(int errnum, const char* path, const char* action);

}  // extern "C"

// A request path resolved by the host. The host fills every member; the
// module reads realPath, shareName and shareRealPath.
struct PathInfo {
    std::string path;           // the path as requested: "/share/rest"
    std::string sharePath;      // "/share"
    std::string realPath;       // the real path the request path names
    std::string shareName;      // the shared folder holding it
    std::string relativePath;   // realPath below shareRealPath
    std::string shareRealPath;  // the real path of the share's root
    std::string fileName;       // the last component; "" for the share root
};

class PathInfoFactory {
public:
    // Resolves `path` ("/share/rest") for `user`. Non-zero: `info` is filled
    // and info.realPath lies inside info.shareRealPath. 0: failure, with the
    // reason in WfmLibGetErr. The path need not exist.
    static int create(const char* user, std::string path, PathInfo& info);
};

// The file manager's directory enumerator. A handler holds one for its whole
// life; built and destroyed by the host's code.
class WfmEnum {
public:
    WfmEnum();
    ~WfmEnum();
    WfmEnum(const WfmEnum&) = delete;
    WfmEnum& operator=(const WfmEnum&) = delete;
};
