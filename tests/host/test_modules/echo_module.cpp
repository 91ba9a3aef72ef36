// A web-API module for the loader tests: API "Test.Echo", version 1 only.
// Each method does one thing the host must cope with; the tests name them.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <json/value.h>
#include <orva/webapi.h>
#include <orva/webapi_table.h>

namespace {

constexpr char kApi[] = "Test.Echo";
// The identity "switch" takes on, and "drop" keeps for good.
constexpr uid_t kUid = 5001;
constexpr gid_t kGid = 5001;

// Answers with the login user and the parameter "value" as it came.
void Echo(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    Json::Value data;
    data["user"] = request->GetLoginUserName();
    data["value"] = request->GetParam("value", Json::Value());
    response->SetError(0, data);
}

void ChangeUmask(ORVA::APIRequest*, ORVA::APIResponse* response) {
    umask(077);
    response->SetError(0, Json::Value());
}

// Switches the effective identity the way a module's identity switch
// does; the host must switch back.
void Switch(ORVA::APIRequest*, ORVA::APIResponse* response) {
    const gid_t groups[] = {kGid};
    const bool ok = setgroups(1, groups) == 0 && setegid(kGid) == 0 && seteuid(kUid) == 0;
    response->SetError(ok ? 0 : 1, Json::Value());
}

// Gives up root for good: real, effective and saved ids. Nothing can bring
// the host back after this.
void Drop(ORVA::APIRequest*, ORVA::APIResponse* response) {
    const bool ok = setresgid(kGid, kGid, kGid) == 0 && setresuid(kUid, kUid, kUid) == 0;
    response->SetError(ok ? 0 : 1, Json::Value());
}

// Changes the mask, then fails: the host must restore the mask anyway.
void Throw(ORVA::APIRequest*, ORVA::APIResponse*) {
    umask(077);
    throw std::runtime_error("the echo module gave up");
}

void Silent(ORVA::APIRequest*, ORVA::APIResponse*) {}

bool Accept(ORVA::APIRequest*, ORVA::APIResponse*) { return true; }

// Refuses a request without "value", storing its own error data.
bool RequireValue(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    if (!request->GetParam("value", Json::Value()).isNull()) return true;
    Json::Value data;
    data["name"] = "value";
    response->SetError(120, data);
    return false;
}

}  // namespace

extern "C" {

const APITableEntry* GetAPITable() {
    static const APITableEntry rows[] = {
        {kApi, 1, "echo", Echo},         {kApi, 1, "unchecked", Echo},  // no check row
        {kApi, 1, "umask", ChangeUmask}, {kApi, 1, "switch", Switch},
        {kApi, 1, "drop", Drop},         {kApi, 1, "throw", Throw},
        {kApi, 1, "silent", Silent},     {kApi, 1, "write", Echo},
        {nullptr, 0, nullptr, nullptr},
    };
    return rows;
}

const APICheckTableEntry* GetAPICheckTable() {
    static const APICheckTableEntry rows[] = {
        {kApi, 1, "echo", RequireValue, 0, 0}, {kApi, 1, "umask", Accept, 0, 0},
        {kApi, 1, "switch", Accept, 0, 0},     {kApi, 1, "drop", Accept, 0, 0},
        {kApi, 1, "throw", Accept, 0, 0},      {kApi, 1, "silent", Accept, 0, 0},
        // Marked as a method that changes something (kRowChangesSomething).
        {kApi, 1, "write", Accept, 1, 0},      {nullptr, 0, nullptr, nullptr, 0, 0},
    };
    return rows;
}

}  // extern "C"
