/*
 * Plays the host for the module under test: each host function records its call as text, then
 * answers from the script the test has filled in. Handles are real heap objects, entered under a
 * label in gRecord.live when handed out and removed when released, which is how a second release
 * or a foreign pointer is noticed. Log lines are kept apart from the calls. Script and record are
 * globals shared by all the doubles, so a test that needs a fresh start calls ResetHost, which
 * also frees handles still live.
 */
#include "host_double.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <orva/share.h>
#include <orva/webapi.h>

// The doubles' handle types. The module sees them only as opaque pointers.
struct ORVAShare {
    std::string name;
    // The "#snapshot" folder the last listing read, as the host lends it.
    int snapshotDir = -1;

    // The share owns the descriptor, so a number got from ORVAShareSnapDirFd is good only until
    // the share is freed or listed again.
    ~ORVAShare() {
        if (snapshotDir >= 0) close(snapshotDir);
    }
};
struct ORVAShareSnapSelector {
    std::vector<std::string> filters;
};

namespace doubles {

namespace {

HostScript gScript;
HostRecord gRecord;
int gNextList = 0;
int gNextSelector = 0;

std::string Str(const char* s) { return s == nullptr ? "null" : s; }

// Only looks the address up and never follows it, so a handle already released can still be named,
// as "<unknown>".
std::string Label(const void* handle) {
    if (handle == nullptr) return "null";
    const auto it = gRecord.live.find(handle);
    return it == gRecord.live.end() ? "<unknown>" : it->second;
}

// Yields text such as "DRAVCSzListAlloc(8)"; CallsNamed relies on the name ending at the first
// parenthesis.
void Call(const std::string& name, const std::vector<std::string>& args) {
    std::string text = name + "(";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) text += ", ";
        text += args[i];
    }
    gRecord.calls.push_back(text + ")");
}

// Records the release of `handle`; returns whether it may be deleted.
bool Release(const char* function, const void* handle) {
    // Must come before the erase below, or the record would show "<unknown>" instead of the
    // handle's label.
    Call(function, {Label(handle)});
    // Releasing null is recorded as a call but does not count as a bad release.
    if (handle == nullptr) return false;
    if (gRecord.live.erase(handle) == 0) {
        gRecord.badReleases.push_back(std::string(function) +
                                      " of a handle "
                                      "not handed out or already released");
        return false;
    }
    return true;
}

DRAVCSzList* NewList(int capacity) {
    auto* list = new DRAVCSzList{0, capacity, nullptr};
    gRecord.live[list] = "list#" + std::to_string(++gNextList);
    return list;
}

void DeleteList(DRAVCSzList* list) {
    // Frees the first `count` strings only, so slots between count and capacity may stay unset.
    for (int32_t i = 0; i < list->count; ++i) delete[] list->items[i];
    delete[] list->items;
    delete list;
}

char* CopyString(const std::string& s) {
    // One byte more for the terminator; allocated with new[] to match the delete[] in DeleteList.
    char* copy = new char[s.size() + 1];
    std::memcpy(copy, s.c_str(), s.size() + 1);
    return copy;
}

void RecordLog(int priority, const char* format, va_list args) {
    char text[2048];
    // Text beyond 2047 characters is cut. A %m in the format is expanded here from the current
    // errno, so nothing before this may change it.
    std::vsnprintf(text, sizeof text, format, args);
    gRecord.logs.push_back({priority, text});
}

}  // namespace

HostScript& Script() { return gScript; }
HostRecord& Record() { return gRecord; }

void ResetHost() {
    // The map holds untyped pointers, so the label's prefix tells which type to delete; whatever
    // is neither a share nor a list is taken for a selector. A new kind of handle needs its own
    // branch here. The loop has to run before gRecord is replaced, since that drops the last
    // pointers to these objects.
    for (const auto& [handle, label] : gRecord.live) {
        if (label.rfind("share:", 0) == 0) {
            delete static_cast<const ORVAShare*>(handle);
        } else if (label.rfind("list#", 0) == 0) {
            DeleteList(const_cast<DRAVCSzList*>(
                static_cast<const DRAVCSzList*>(handle)));
        } else {
            delete static_cast<const ORVAShareSnapSelector*>(handle);
        }
    }
    gScript = HostScript();
    gRecord = HostRecord();
    // Numbering starts over, so the first list after a reset is "list#1" again and expected call
    // texts do not depend on earlier tests.
    gNextList = 0;
    gNextSelector = 0;
}

std::vector<std::string> CallsNamed(const std::set<std::string>& names) {
    std::vector<std::string> matching;
    for (const std::string& call : gRecord.calls) {
        // Compares the whole name: "ORVAShareGet" picks "ORVAShareGet(photos)" but not a call of a
        // function whose name merely begins that way.
        if (names.count(call.substr(0, call.find('('))) > 0) {
            matching.push_back(call);
        }
    }
    return matching;
}

}  // namespace doubles

using doubles::Call;
using doubles::gRecord;
using doubles::gScript;
using doubles::Label;
using doubles::Str;

extern "C" {

int CheckShareListPrivilege(const char* user, const char* session,
                            const char* path) {
    Call("CheckShareListPrivilege", {Str(user), Str(session), Str(path)});
    return gScript.listPrivilege;
}

int ORVAShareGet(const char* name, ORVAShare** share) {
    Call("ORVAShareGet", {Str(name)});
    // A negative result hands out no share and leaves the caller's pointer as it was; zero or more
    // creates one.
    if (gScript.shareGet < 0) return gScript.shareGet;
    *share = new ORVAShare{name};
    gRecord.live[*share] = "share:" + std::string(name);
    return gScript.shareGet;
}

void ORVAShareFree(ORVAShare* share) {
    if (doubles::Release("ORVAShareFree", share)) delete share;
}

int ORVABtrfsIsSubVol(const char* path) {
    Call("ORVABtrfsIsSubVol", {Str(path)});
    return gScript.isSubVol;
}

int DRAVShareSnapshotBrowsingStatusGet(const ORVAShare* share, int* status) {
    Call("DRAVShareSnapshotBrowsingStatusGet", {Label(share)});
    // On a scripted failure the caller's status keeps its former value.
    if (gScript.browsingGet >= 0) *status = gScript.browsingStatus;
    return gScript.browsingGet;
}

DRAVCSzList* DRAVCSzListAlloc(int capacity) {
    Call("DRAVCSzListAlloc", {std::to_string(capacity)});
    return gScript.listAllocFails ? nullptr : doubles::NewList(capacity);
}

void DRAVCSzListFree(DRAVCSzList* list) {
    if (doubles::Release("DRAVCSzListFree", list)) doubles::DeleteList(list);
}

int ORVAShareSnapAttrSelector(const ORVAShare* share, const char* snapshot,
                              const char* filter) {
    Call("ORVAShareSnapAttrSelector",
         {Label(share), Str(snapshot), Str(filter)});
    // The answer is fixed; ORVAShareSnapSelectorAdd uses this function's address to record which
    // select function it was given.
    return 1;
}

int ORVAShareSnapSelectorAdd(ORVAShareSnapSelector** selector,
                             ORVAShareSnapSelectFunction select,
                             const char* filter) {
    Call("ORVAShareSnapSelectorAdd",
         {Label(*selector),
          select == &ORVAShareSnapAttrSelector ? "ORVAShareSnapAttrSelector"
                                               : "<other function>",
          Str(filter)});
    if (gScript.selectorAdd < 0) return gScript.selectorAdd;
    // The first successful add creates the selector and later ones extend it, so several filters
    // share one handle and need one release.
    if (*selector == nullptr) {
        *selector = new ORVAShareSnapSelector;
        gRecord.live[*selector] =
            "selector#" + std::to_string(++doubles::gNextSelector);
    }
    (*selector)->filters.push_back(filter);
    return gScript.selectorAdd;
}

void ORVAShareSnapEnumFree(ORVAShareSnapSelector* selector) {
    if (doubles::Release("ORVAShareSnapEnumFree", selector)) delete selector;
}

// Always hands back a new list in place of the one passed in, as a host
// that grows its list may: a caller that kept the old pointer reads freed
// memory.
int ORVAShareSnapList(const ORVAShare* share, DRAVCSzList** list,
                      const ORVAShareSnapSelector* selector) {
    // Labels are read before the swap, so the record names the list the caller passed in, not its
    // replacement.
    Call("ORVAShareSnapList", {Label(share), Label(*list), Label(selector)});
    if (gScript.snapList < 0) return gScript.snapList;
    // One slot more than there are names: three snapshots give capacity 4 and count 3, and an
    // empty script still gets a real array.
    DRAVCSzList* grown =
        doubles::NewList(static_cast<int>(gScript.snapshots.size()) + 1);
    grown->items = new char*[static_cast<size_t>(grown->capacity)];
    for (const std::string& name : gScript.snapshots) {
        grown->items[grown->count++] = doubles::CopyString(name);
    }
    // The old list leaves the live map directly, not through Release, so no DRAVCSzListFree call
    // appears in the record. A list that is not live is left alone.
    if (*list != nullptr && gRecord.live.erase(*list) > 0) {
        doubles::DeleteList(*list);
    }
    *list = grown;
    // The folder the names stand for, as the host keeps it open.
    if (share == nullptr) return gScript.snapList;
    ORVAShare* record = const_cast<ORVAShare*>(share);
    // Each listing reopens the folder and closes the previous descriptor. If the open fails, the
    // share holds -1, and ORVAShareSnapDirFd returns that.
    if (record->snapshotDir >= 0) close(record->snapshotDir);
    const std::string dir = gScript.pathInfo.shareRealPath + "/#snapshot";
    record->snapshotDir =
        open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Runs once the names are copied and the folder is open, so a test can change the disk between
    // the listing and the module's later lookups.
    if (gScript.afterList) gScript.afterList();
    return gScript.snapList;
}

int ORVAShareSnapDirFd(const ORVAShare* share) {
    Call("ORVAShareSnapDirFd", {Label(share)});
    return share->snapshotDir;
}

int ORVAShareSnapAttrGet(const ORVAShare* share, const char* snapshot,
                         const char* attr, char* buffer, size_t size) {
    Call("ORVAShareSnapAttrGet",
         {Label(share), Str(snapshot), Str(attr), std::to_string(size)});
    const auto it = gScript.descs.find(snapshot);
    if (std::string(attr) != "desc" || it == gScript.descs.end()) return -1;
    const doubles::SnapshotAttr& value = it->second;
    // Without a terminator, up to `size` bytes are copied and no NUL follows. With one, "hello"
    // into 4 bytes becomes "hel" and a NUL. In both cases the scripted result is returned
    // unchanged, whatever length was copied, and with `write` off the buffer stays untouched.
    if (value.result >= 0 && value.write && !value.terminate) {
        std::memcpy(buffer, value.text.data(),
                    std::min(value.text.size(), size));
    } else if (value.result >= 0 && value.write && size > 0) {
        const size_t length = std::min(value.text.size(), size - 1);
        std::memcpy(buffer, value.text.data(), length);
        buffer[length] = '\0';
    }
    return value.result;
}

int WfmLibUGIDSet(const char* session, const char* user) {
    Call("WfmLibUGIDSet", {Str(session), Str(user)});
    // Calls with and without a session are scripted apart, so one can fail while the other
    // succeeds.
    const int result = session == nullptr ? gScript.ugidSetWithoutSession
                                          : gScript.ugidSetWithSession;
    // Set after the call is recorded, so that the recording cannot overwrite the errno the caller
    // will see.
    if (result != 0) errno = gScript.ugidErrno;
    return result;
}

int WfmLibGetErr(void) {
    Call("WfmLibGetErr", {});
    return gScript.lastError;
}

uint32_t WfmLibUmask(void) {
    Call("WfmLibUmask", {});
    // The process's real mask is not changed; only the scripted value is handed out for the later
    // restore.
    return gScript.previousMask;
}

void WfmLibRestoreUmask(uint32_t saved) {
    char octal[16];
    // Octal with a leading zero, as masks are usually written: 18 is recorded as "022".
    std::snprintf(octal, sizeof octal, "0%o", saved);
    Call("WfmLibRestoreUmask", {octal});
}

int WfmParseErrnoToError(int errnum, const char* path, const char* action) {
    Call("WfmParseErrnoToError",
         {std::to_string(errnum), Str(path), Str(action)});
    return gScript.errnoToError;
}

// Replaces the C library's syslog for the module under test. Both names:
// with _FORTIFY_SOURCE the compiler turns syslog into __syslog_chk.
void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    doubles::RecordLog(priority, format, args);
    va_end(args);
}

void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    doubles::RecordLog(priority, format, args);
    va_end(args);
}

}  // extern "C"

int PathInfoFactory::create(const char* user, std::string path,
                            PathInfo& info) {
    Call("PathInfoFactory::create", {Str(user), path});
    // A scripted 0 leaves the caller's `info` as it was; any other result fills it.
    if (gScript.pathInfoResult != 0) info = gScript.pathInfo;
    return gScript.pathInfoResult;
}

WfmEnum::WfmEnum() {
    Call("WfmEnum", {});
    ++gRecord.enumsAlive;
}

WfmEnum::~WfmEnum() {
    Call("~WfmEnum", {});
    --gRecord.enumsAlive;
}

Json::Value ORVA::WebAPIUtil::ParseToArray(const char* text,
                                           const char* separator,
                                           bool keepEmpty) {
    Call("ParseToArray",
         {Str(text), Str(separator), keepEmpty ? "true" : "false"});
    Json::Value pieces(Json::arrayValue);
    const std::string whole(text);
    const std::string sep(separator);
    size_t start = 0;
    // Splitting "a,,b" at "," finds "a", "" and "b", and the empty piece is dropped unless
    // keepEmpty is set. The separator needs at least one character, since its length is what moves
    // `start` past each match.
    while (true) {
        const size_t end = whole.find(sep, start);
        // For the last piece `end` is npos, and the huge count makes substr take all that remains.
        const std::string piece = whole.substr(start, end - start);
        if (keepEmpty || !piece.empty()) pieces.append(piece);
        if (end == std::string::npos) break;
        start = end + sep.size();
    }
    return pieces;
}
