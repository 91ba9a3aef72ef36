// Recording doubles of the host's services (orva/share.h, orva/wfm.h,
// WebAPIUtil) and of syslog. A test scripts what the services answer in
// Script() and reads back, in Record(), every call in order with its
// arguments, every log line, and which handles are still unreleased.
//
// Calls are recorded as "Name(arg, arg, ...)": strings as they are, a null
// pointer as "null", handles by their label ("share:photos", "list#1",
// "selector#1"), masks in octal.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <orva/wfm.h>

namespace doubles {

struct LogLine {
    int priority;
    std::string text;
};

struct SnapshotAttr {
    int result = 0;     // what ORVAShareSnapAttrGet returns
    std::string text;   // written into the buffer, truncated to size - 1
    bool write = true;  // false: succeed without touching the buffer
    // false: a careless host that copies up to `size` bytes of text and
    // writes no terminating NUL.
    bool terminate = true;
};

struct HostScript {
    int listPrivilege = 1;
    int ugidSetWithoutSession = 0;  // WfmLibUGIDSet(null, user)
    int ugidSetWithSession = 0;     // WfmLibUGIDSet(session, user)
    int ugidErrno = EPERM;          // errno left by a failing switch
    int lastError = 0;              // WfmLibGetErr
    int pathInfoResult = 1;
    PathInfo pathInfo;  // copied out when pathInfoResult != 0
    int shareGet = 0;
    int isSubVol = 1;
    int browsingGet = 0;
    int browsingStatus = 1;
    bool listAllocFails = false;
    int selectorAdd = 0;
    int snapList = 0;
    std::vector<std::string> snapshots;         // what ORVAShareSnapList lists
    // Run as ORVAShareSnapList returns, once it has opened the folder it
    // lends (pathInfo.shareRealPath + "/#snapshot").
    std::function<void()> afterList;
    std::map<std::string, SnapshotAttr> descs;  // absent: the read fails (-1)
    uint32_t previousMask = 022;                // what WfmLibUmask returns
    int errnoToError = 0;                       // WfmParseErrnoToError
};

struct HostRecord {
    std::vector<std::string> calls;
    std::vector<LogLine> logs;
    // Handles handed out and not yet released, by label.
    std::map<const void*, std::string> live;
    // Releases of a handle that was never handed out or already released.
    std::vector<std::string> badReleases;
    int enumsAlive = 0;
};

HostScript& Script();
HostRecord& Record();
// Back to the defaults; releases whatever a test left behind.
void ResetHost();

// The recorded calls whose name (text before "(") is one of `names`.
std::vector<std::string> CallsNamed(const std::set<std::string>& names);

}  // namespace doubles
