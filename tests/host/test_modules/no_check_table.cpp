// A module that forgot its check table: it exports GetAPITable only. The
// host must refuse it, since it would run methods whose parameters nobody
// checked.
#include <orva/webapi.h>
#include <orva/webapi_table.h>

namespace {

void Answer(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetError(0, Json::Value());
}

}  // namespace

extern "C" const APITableEntry* GetAPITable() {
    static const APITableEntry rows[] = {
        {"Test.NoChecks", 1, "answer", Answer},
        {nullptr, 0, nullptr, nullptr},
    };
    return rows;
}
