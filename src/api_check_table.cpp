// The check table: before a method runs, the host calls the check of its
// row, which refuses a request whose string parameters are missing or not
// strings. Checks run before any handler exists and before the identity
// switch, so they touch nothing but the response, and log nothing.
#include <quillbay/api_tables.h>

#include <string>

#include <json/value.h>
#include <orva/webapi.h>
#include <quillbay/api_names.h>

namespace {

constexpr int kErrorBadParameter = 120;

ORVA::APIParameter<std::string> FetchString(ORVA::APIRequest* request,
                                            const char* name) {
    return request->GetAndCheckString(name, ORVA::APIRequest::REQUIRED,
                                      nullptr);
}

// Stores the refusal for `name` when `param` failed its check; returns
// whether the parameter is acceptable.
bool Accept(const char* name, const ORVA::APIParameter<std::string>& param,
            ORVA::APIResponse* response) {
    if (!param.IsInvalid()) return true;
    Json::Value data;
    data["name"] = name;
    data["reason"] = param.IsSet() ? "type" : "required";
    response->SetError(kErrorBadParameter, data);
    return false;
}

bool CheckPath(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    ORVA::APIParameter<std::string> path;
    path = FetchString(request, "path");
    return Accept("path", path, response);
}

// Both parameters are fetched before either is tested; only the first
// faulty one is reported.
bool CheckPathAndRealPath(ORVA::APIRequest* request,
                          ORVA::APIResponse* response) {
    ORVA::APIParameter<std::string> path;
    ORVA::APIParameter<std::string> realPath;
    path = FetchString(request, "path");
    realPath = FetchString(request, "real_path");
    return Accept("path", path, response) &&
           Accept("real_path", realPath, response);
}

bool CheckDescV2(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    return CheckPath(request, response);
}
bool CheckListV2(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    return CheckPathAndRealPath(request, response);
}
bool CheckHistoryV2(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    return CheckPath(request, response);
}
bool CheckDescV1(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    return CheckPath(request, response);
}
bool CheckListV1(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    return CheckPathAndRealPath(request, response);
}
bool CheckHistoryV1(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    return CheckPath(request, response);
}

}  // namespace

extern "C" {

const APICheckTableEntry gCheckTable[] = {
    {Quillbay::kSnapshotApi, 2, Quillbay::kMethodDesc, CheckDescV2, 0, 0},
    {Quillbay::kSnapshotApi, 2, Quillbay::kMethodList, CheckListV2, 0, 0},
    {Quillbay::kSnapshotApi, 2, Quillbay::kMethodHistory, CheckHistoryV2, 0, 0},
    {Quillbay::kSnapshotApi, 1, Quillbay::kMethodDesc, CheckDescV1, 0, 0},
    {Quillbay::kSnapshotApi, 1, Quillbay::kMethodList, CheckListV1, 0, 0},
    {Quillbay::kSnapshotApi, 1, Quillbay::kMethodHistory, CheckHistoryV1, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

const APICheckTableEntry* GetAPICheckTable() { return gCheckTable; }

}  // extern "C"
