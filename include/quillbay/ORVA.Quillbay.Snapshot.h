// The handler of the API "ORVA.Quillbay.Snapshot": the snapshots of a
// shared folder ("list"), the versions of one item across them ("history")
// and one snapshot's description ("desc").
#pragma once

#include <string>

#include <orva/wfm.h>
#include <quillbay/webfm_webapi.h>

namespace Quillbay {

struct SnapshotQuery;

class QuillbaySnapshotHandler final : public FileWebAPI {
public:
    QuillbaySnapshotHandler(ORVA::APIRequest* request,
                            ORVA::APIResponse* response);

    // Stores the login user name, then runs the method the request names;
    // any other method name gets error 101.
    void Process() override;

    // Each method reports only through SetError/SetResponse and releases
    // every host handle it obtained before it returns.
    bool HandleListSnapshot();
    void HandleHistoryGet();
    void HandleDescGet();

    const std::string& LoginUserName() const { return loginUser_; }

private:
    // A string parameter, "" when absent.
    std::string StringParam(const char* name) const;

    // The access checks every method runs on its path, in this order. Each
    // logs and stores its error code when it fails and returns false.
    bool ReadPathParameter(std::string& path);
    bool CheckListPrivilege(const std::string& path);
    bool SwitchToLoginUser();
    bool ResolvePath(const std::string& path, PathInfo& info);

    // Fills query.names with the share's snapshots that are not hidden;
    // logs and stores 401 when it cannot.
    bool ListVisibleSnapshots(SnapshotQuery& query);

    WfmEnum enum_;
    std::string loginUser_;
};

}  // namespace Quillbay
