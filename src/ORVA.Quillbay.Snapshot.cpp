#include <quillbay/ORVA.Quillbay.Snapshot.h>

#include <fcntl.h>
#include <syslog.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <orva/share.h>
#include <orva/webapi.h>
#include <quillbay/api_names.h>
#include <quillbay/beneath.h>
#include <quillbay/snapshot_copies.h>
#include <quillbay/source_file.h>

namespace Quillbay {

namespace {

constexpr const char* kSourceFile = SourceFileName(__FILE__);

constexpr int kErrorMethodNotServed = 101;
constexpr int kErrorBadRequest = 400;
constexpr int kErrorQueryFailed = 401;
constexpr int kErrorNoListPrivilege = 407;

constexpr int kListCapacity = 256;
constexpr size_t kDescSize = 256;
constexpr char kVisibleSnapshots[] = "hide==false";
constexpr char kSnapshotDir[] = "#snapshot";

}  // namespace

// The handles a snapshot query holds. Every way out of "list" and "history"
// releases all three exactly once, null ones included, in this order.
struct SnapshotQuery {
    ORVAShare* share = nullptr;
    DRAVCSzList* names = nullptr;
    ORVAShareSnapSelector* selector = nullptr;

    SnapshotQuery() = default;
    SnapshotQuery(const SnapshotQuery&) = delete;
    SnapshotQuery& operator=(const SnapshotQuery&) = delete;
    ~SnapshotQuery() {
        ORVAShareFree(share);
        DRAVCSzListFree(names);
        ORVAShareSnapEnumFree(selector);
    }
};

namespace {

// The share record of "desc", released exactly once on every way out.
struct ShareRecord {
    ORVAShare* share = nullptr;

    ShareRecord() = default;
    ShareRecord(const ShareRecord&) = delete;
    ShareRecord& operator=(const ShareRecord&) = delete;
    ~ShareRecord() { ORVAShareFree(share); }
};

// Two digits of a clock field (0 to 60), as "%.2d" writes them.
void AppendTwoDigits(std::string& text, int value) {
    text += static_cast<char>('0' + value / 10);
    text += static_cast<char>('0' + value % 10);
}

// What ctime(3) gives for `t`: local time in asctime's form, line feed
// included, also past the year 9999 ("Sat Jan  1 00:00:00 10000\n"), where
// ctime_r gives up because its buffer is sized for four-digit years.
// Beyond what localtime_r can convert (a year that does not fit an int)
// there is no local time, and the text is empty. Written field by field:
// a format string took more than half the instructions of a history
// request's work on one snapshot, for a text of fixed shape.
std::string CtimeText(time_t t) {
    static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed",
                                         "Thu", "Fri", "Sat"};
    static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) return std::string();
    std::string text;
    text.reserve(32);
    text.append(kDays[local.tm_wday], 3);
    text += ' ';
    text.append(kMonths[local.tm_mon], 3);
    // The day as "%3d": a space, then the day right-aligned in two places.
    text += ' ';
    text +=
        local.tm_mday < 10 ? ' ' : static_cast<char>('0' + local.tm_mday / 10);
    text += static_cast<char>('0' + local.tm_mday % 10);
    text += ' ';
    AppendTwoDigits(text, local.tm_hour);
    text += ':';
    AppendTwoDigits(text, local.tm_min);
    text += ':';
    AppendTwoDigits(text, local.tm_sec);
    text += ' ';
    text += std::to_string(static_cast<long long>(local.tm_year) + 1900);
    text += '\n';
    return text;
}

// The second component of `path`, empty components skipped (as
// ParseToArray skips them): "share" is the first of "/share//dir/x", "dir"
// the second. Empty when there is none.
std::string SecondComponent(const std::string& path) {
    size_t start = path.find_first_not_of('/');
    if (start == std::string::npos) return std::string();
    start = path.find('/', start);
    if (start == std::string::npos) return std::string();
    start = path.find_first_not_of('/', start);
    if (start == std::string::npos) return std::string();
    return path.substr(start, path.find('/', start) - start);
}

std::string DescriptionText(const char* buffer, int readResult) {
    if (readResult < 0) return std::string();
    return std::string(buffer, strnlen(buffer, kDescSize));
}

}  // namespace

QuillbaySnapshotHandler::QuillbaySnapshotHandler(ORVA::APIRequest* request,
                                                 ORVA::APIResponse* response)
    : FileWebAPI(request, response) {}

void QuillbaySnapshotHandler::Process() {
    loginUser_ = Request()->GetLoginUserName();
    if (Request()->GetAPIMethod() == kMethodList) {
        HandleListSnapshot();
        return;
    }
    if (Request()->GetAPIMethod() == kMethodDesc) {
        HandleDescGet();
        return;
    }
    if (Request()->GetAPIMethod() == kMethodHistory) {
        HandleHistoryGet();
        return;
    }
    SetError(kErrorMethodNotServed);
}

std::string QuillbaySnapshotHandler::StringParam(const char* name) const {
    return Request()->GetParam(name, Json::Value("")).asString();
}

bool QuillbaySnapshotHandler::ReadPathParameter(std::string& path) {
    path = StringParam("path");
    if (!path.empty()) return true;
    syslog(LOG_ERR, "%s:%d Bad Parameter", kSourceFile, __LINE__);
    SetError(kErrorBadRequest);
    return false;
}

bool QuillbaySnapshotHandler::CheckListPrivilege(const std::string& path) {
    const std::string session = Request()->GetSessionID();
    if (CheckShareListPrivilege(loginUser_.c_str(), session.c_str(),
                                path.c_str()) != 0) {
        return true;
    }
    syslog(LOG_ERR, "%s:%d No privilege to list path %s", kSourceFile, __LINE__,
           path.c_str());
    SetError(kErrorNoListPrivilege);
    return false;
}

bool QuillbaySnapshotHandler::SwitchToLoginUser() {
    const std::string session = Request()->GetSessionID();
    if (WfmLibUGIDSet(session.c_str(), loginUser_.c_str()) == 0) return true;
    syslog(LOG_ERR, "%s:%d Failed to set UGID for user %s, %m", kSourceFile,
           __LINE__, loginUser_.c_str());
    SetError(kErrorQueryFailed);
    return false;
}

bool QuillbaySnapshotHandler::ResolvePath(const std::string& path,
                                          PathInfo& info) {
    if (PathInfoFactory::create(loginUser_.c_str(), path, info) != 0) {
        return true;
    }
    const int reason = WfmLibGetErr();
    syslog(LOG_ERR, "%s:%d Failed to get path info:%s, reason=[%X]",
           kSourceFile, __LINE__, path.c_str(), static_cast<unsigned>(reason));
    SetError(reason);
    return false;
}

bool QuillbaySnapshotHandler::ListVisibleSnapshots(SnapshotQuery& query) {
    query.names = DRAVCSzListAlloc(kListCapacity);
    if (query.names == nullptr) {
        syslog(LOG_ERR, "%s:%d Memory Allocation Failed", kSourceFile,
               __LINE__);
        SetError(kErrorQueryFailed);
        return false;
    }
    if (ORVAShareSnapSelectorAdd(&query.selector, ORVAShareSnapAttrSelector,
                                 kVisibleSnapshots) < 0) {
        SetError(kErrorQueryFailed);
        return false;
    }
    // The call may replace the list; it is read through query.names after.
    if (ORVAShareSnapList(query.share, &query.names, query.selector) < 0) {
        syslog(LOG_ERR, "%s:%d Get Snapshot List Failed", kSourceFile,
               __LINE__);
        SetError(kErrorQueryFailed);
        return false;
    }
    return true;
}

bool QuillbaySnapshotHandler::HandleListSnapshot() {
    const std::string path = StringParam("path");
    const std::string realPath = StringParam("real_path");
    SnapshotQuery query;
    int browsing = 0;
    char desc[kDescSize] = {};
    Json::Value result;
    Json::Value& items = result["items"] = Json::Value(Json::arrayValue);

    if (path.empty() || realPath.empty()) {
        SetError(kErrorBadRequest);
        return false;
    }
    // The share is named by everything after the first character; the
    // privilege is checked on the share that is listed, whatever that
    // character was.
    const std::string shareName = path.substr(1);
    if (!CheckListPrivilege("/" + shareName) || !SwitchToLoginUser()) {
        return false;
    }
    if (ORVAShareGet(shareName.c_str(), &query.share) < 0) {
        SetError(kErrorBadRequest);
        return false;
    }
    const int subvolume = ORVABtrfsIsSubVol(realPath.c_str());
    if (subvolume < 0) {
        SetError(kErrorBadRequest);
        return false;
    }
    if (subvolume == 0) {
        SetResponse(std::move(result));
        return true;
    }
    if (DRAVShareSnapshotBrowsingStatusGet(query.share, &browsing) < 0) {
        SetError(kErrorQueryFailed);
        return false;
    }
    if (browsing != 1) {
        SetResponse(std::move(result));
        return true;
    }
    if (!ListVisibleSnapshots(query)) return false;

    for (int32_t i = 0; i < query.names->count; ++i) {
        const char* name = query.names->items[i];
        // Cleared for each snapshot, so that a read which writes nothing
        // cannot report the previous snapshot's description.
        desc[0] = '\0';
        const int read =
            ORVAShareSnapAttrGet(query.share, name, "desc", desc, kDescSize);
        Json::Value item;
        item["time"] = name;
        item["desc"] = DescriptionText(desc, read);
        items.append(std::move(item));
    }
    SetResponse(std::move(result));
    return true;
}

void QuillbaySnapshotHandler::HandleHistoryGet() {
    SnapshotQuery query;
    PathInfo info;
    std::string path;
    int browsing = 0;
    Json::Value result;

    if (!ReadPathParameter(path) || !CheckListPrivilege(path) ||
        !SwitchToLoginUser() || !ResolvePath(path, info)) {
        return;
    }
    if (ORVAShareGet(info.shareName.c_str(), &query.share) < 0) {
        SetError(kErrorBadRequest);
        return;
    }
    if (DRAVShareSnapshotBrowsingStatusGet(query.share, &browsing) < 0) {
        SetError(kErrorQueryFailed);
        return;
    }
    if (browsing != 1) {
        SetError(kErrorBadRequest);
        return;
    }
    // An item inside the snapshot directory is itself a snapshot's copy and
    // has no history of its own.
    if (SecondComponent(path) == kSnapshotDir) {
        SetError(kErrorBadRequest);
        return;
    }

    const std::string relative =
        info.realPath.size() > info.shareRealPath.size()
            ? info.realPath.substr(info.shareRealPath.size())
            : std::string();
    const UniqueFd shareRoot(
        open(info.shareRealPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!shareRoot.valid() || !ReachableBeneath(shareRoot.get(), relative)) {
        SetResponse(std::move(result));
        return;
    }

    if (!ListVisibleSnapshots(query)) return;
    // The copies are looked up in the folder the names were read from: the
    // host's, lent for as long as the share record is held.
    const int snapshots =
        query.names->count > 0 ? ORVAShareSnapDirFd(query.share) : -1;
    if (snapshots >= 0) {
        CopyProbe probe;
        probe.snapshots = snapshots;
        probe.names = query.names->items;
        probe.count = static_cast<size_t>(query.names->count);
        probe.relative = relative;
        const std::vector<CopyFound> copies = ProbeCopies(probe);
        Json::Value* items = nullptr;
        for (size_t i = 0; i < copies.size(); ++i) {
            if (!copies[i].found) continue;
            // Made on the first copy found: with none the answer stays null.
            if (items == nullptr) items = &result["items"];
            Json::Value item;
            item["mtime"] = CtimeText(copies[i].mtime);
            item["stime"] = probe.names[i];
            items->append(std::move(item));
        }
    }
    SetResponse(std::move(result));
}

void QuillbaySnapshotHandler::HandleDescGet() {
    ShareRecord record;
    PathInfo info;
    std::string path;
    char desc[kDescSize] = {};
    Json::Value result;

    if (!ReadPathParameter(path)) return;
    const Json::Value parts =
        ORVA::WebAPIUtil::ParseToArray(path.c_str(), "/", false);
    if (!CheckListPrivilege(path) || !SwitchToLoginUser() ||
        !ResolvePath(path, info)) {
        return;
    }
    if (ORVAShareGet(info.shareName.c_str(), &record.share) < 0) {
        SetError(kErrorBadRequest);
        return;
    }
    if (ORVABtrfsIsSubVol(info.realPath.c_str()) <= 0) {
        SetError(kErrorBadRequest);
        return;
    }
    // A path of nothing but "/" names no snapshot.
    if (parts.empty()) {
        SetError(kErrorBadRequest);
        return;
    }
    const std::string snapshot = parts[parts.size() - 1].asString();
    const int read = ORVAShareSnapAttrGet(record.share, snapshot.c_str(),
                                          "desc", desc, kDescSize);
    result["desc"] = DescriptionText(desc, read);
    SetResponse(std::move(result));
}

}  // namespace Quillbay
