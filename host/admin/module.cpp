// The tables of "ORVA.Admin", the host's web API for administrators: the
// snapshots of every share as `orva snapshot` manages them, the schedule's
// runs and the space the snapshots hold. Unlike every other method of the
// host's modules these keep the host's rights; who may reach them, and how
// that is made sure before any of them runs, is admin_request.h's. Every
// check row is CheckAdministrator; a method that changes anything is
// marked so and is served only as a POST.
#include <orva/webapi.h>
#include <orva/webapi_table.h>

#include "admin/methods.h"
#include "framework/module_loader.h"

namespace {

constexpr char kApi[] = "ORVA.Admin";

template <void (*Method)(orva::admin::AdminRequest&)>
void Entry(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    orva::admin::AdminRequest admin(request, response);
    if (admin.Begin()) Method(admin);
}

using orva::admin::CheckAdministrator;
constexpr int32_t kChanges = orva::kRowChangesSomething;

}  // namespace

extern "C" {

const APITableEntry* GetAPITable() {
    static const APITableEntry rows[] = {
        {kApi, 1, "shares", Entry<orva::admin::Shares>},
        {kApi, 1, "list", Entry<orva::admin::List>},
        {kApi, 1, "create", Entry<orva::admin::Create>},
        {kApi, 1, "set", Entry<orva::admin::Set>},
        {kApi, 1, "delete", Entry<orva::admin::Delete>},
        {kApi, 1, "schedule", Entry<orva::admin::Schedule>},
        {kApi, 1, "space", Entry<orva::admin::Space>},
        {nullptr, 0, nullptr, nullptr},
    };
    return rows;
}

const APICheckTableEntry* GetAPICheckTable() {
    static const APICheckTableEntry rows[] = {
        {kApi, 1, "shares", CheckAdministrator, 0, 0},
        {kApi, 1, "list", CheckAdministrator, 0, 0},
        {kApi, 1, "create", CheckAdministrator, kChanges, 0},
        {kApi, 1, "set", CheckAdministrator, kChanges, 0},
        {kApi, 1, "delete", CheckAdministrator, kChanges, 0},
        {kApi, 1, "schedule", CheckAdministrator, 0, 0},
        {kApi, 1, "space", CheckAdministrator, 0, 0},
        {nullptr, 0, nullptr, nullptr, 0, 0},
    };
    return rows;
}

}  // extern "C"
