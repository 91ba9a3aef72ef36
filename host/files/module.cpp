// The tables of "ORVA.Files", the host's own web API for the web
// application: browsing shares and their snapshots, an item's versions,
// finding, downloading, comparing and restoring, the changes since a
// snapshot and rolling a folder back to it. Every method runs as the
// request's user from its first step (FilesRequest::Begin) and reads its
// own parameters; the check functions accept every request so that each
// refusal is the method's own, with its code. A method that writes is
// marked so in its check row: the host serves it only as a POST.
#include <orva/webapi.h>
#include <orva/webapi_table.h>

#include "files/methods.h"
#include "framework/module_loader.h"

namespace {

constexpr char kApi[] = "ORVA.Files";

template <void (*Method)(orva::files::FilesRequest&)>
void Entry(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    orva::files::FilesRequest files(request, response);
    if (files.Begin()) Method(files);
}

bool Accept(ORVA::APIRequest*, ORVA::APIResponse*) { return true; }

}  // namespace

extern "C" {

const APITableEntry* GetAPITable() {
    static const APITableEntry rows[] = {
        {kApi, 1, "shares", Entry<orva::files::Shares>},
        {kApi, 1, "list", Entry<orva::files::List>},
        {kApi, 1, "download", Entry<orva::files::Download>},
        {kApi, 1, "versions", Entry<orva::files::Versions>},
        {kApi, 1, "find", Entry<orva::files::Find>},
        {kApi, 1, "restore", Entry<orva::files::Restore>},
        {kApi, 1, "diff", Entry<orva::files::Diff>},
        {kApi, 1, "changes", Entry<orva::files::Changes>},
        {kApi, 1, "rollback", Entry<orva::files::Rollback>},
        {nullptr, 0, nullptr, nullptr},
    };
    return rows;
}

const APICheckTableEntry* GetAPICheckTable() {
    static const APICheckTableEntry rows[] = {
        {kApi, 1, "shares", Accept, 0, 0},
        {kApi, 1, "list", Accept, 0, 0},
        {kApi, 1, "download", Accept, 0, 0},
        {kApi, 1, "versions", Accept, 0, 0},
        {kApi, 1, "find", Accept, 0, 0},
        {kApi, 1, "restore", Accept, orva::kRowChangesSomething, 0},
        {kApi, 1, "diff", Accept, 0, 0},
        {kApi, 1, "changes", Accept, 0, 0},
        {kApi, 1, "rollback", Accept, orva::kRowChangesSomething, 0},
        {nullptr, 0, nullptr, nullptr, 0, 0},
    };
    return rows;
}

}  // extern "C"
