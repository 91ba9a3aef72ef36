// A web-API module for the daemon tests: API "Test.Whoami", version 1,
// method "whoami". It reports the worker's pid and the process's identity
// as the request found it ("before": the host's, which must be root with
// umask 022 whatever request ran before) and after the identity switch a
// module makes for the login user ("after"), and leaves switching back to
// the host, as every module may. A request that ever sees another user's
// ids, or a worker that kept them, shows in its answer.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <json/value.h>
#include <orva/webapi.h>
#include <orva/webapi_table.h>
#include <orva/wfm.h>

namespace {

constexpr char kApi[] = "Test.Whoami";

Json::Value Identity() {
    Json::Value identity;
    identity["euid"] = static_cast<Json::UInt>(geteuid());
    identity["egid"] = static_cast<Json::UInt>(getegid());
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(std::max(count, 0)));
    if (count > 0) groups.resize(static_cast<size_t>(getgroups(count, groups.data())));
    std::sort(groups.begin(), groups.end());
    identity["groups"] = Json::Value(Json::arrayValue);
    for (const gid_t gid : groups) identity["groups"].append(static_cast<Json::UInt>(gid));
    const mode_t mask = umask(0);
    umask(mask);
    identity["umask"] = static_cast<Json::UInt>(mask);
    return identity;
}

void Whoami(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    Json::Value data;
    data["user"] = request->GetLoginUserName();
    data["pid"] = static_cast<Json::Int>(getpid());
    data["before"] = Identity();
    const std::string session = request->GetSessionID();
    const std::string user = request->GetLoginUserName();
    if (WfmLibUGIDSet(session.c_str(), user.c_str()) != 0) {
        data["error"] = WfmLibGetErr();
        response->SetError(401, data);
        return;
    }
    data["after"] = Identity();
    response->SetError(0, data);
}

bool Accept(ORVA::APIRequest*, ORVA::APIResponse*) { return true; }

}  // namespace

extern "C" {

const APITableEntry* GetAPITable() {
    static const APITableEntry rows[] = {
        {kApi, 1, "whoami", Whoami},
        {nullptr, 0, nullptr, nullptr},
    };
    return rows;
}

const APICheckTableEntry* GetAPICheckTable() {
    static const APICheckTableEntry rows[] = {
        {kApi, 1, "whoami", Accept, 0, 0},
        {nullptr, 0, nullptr, nullptr, 0, 0},
    };
    return rows;
}

}  // extern "C"
