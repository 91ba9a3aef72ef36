// The method table: every (version, method) the module serves leads to the
// same entry function, so versions 1 and 2 behave alike.
#include <quillbay/api_tables.h>

#include <quillbay/ORVA.Quillbay.Snapshot.h>
#include <quillbay/api_names.h>

namespace {

// One handler per request, in automatic storage: its destruction restores
// the file-creation mask on every way out, an exception included.
void RunSnapshotHandler(ORVA::APIRequest* request,
                        ORVA::APIResponse* response) {
    Quillbay::QuillbaySnapshotHandler handler(request, response);
    handler.Run();
}

}  // namespace

extern "C" {

const APITableEntry gTable[] = {
    {Quillbay::kSnapshotApi, 1, Quillbay::kMethodList, RunSnapshotHandler},
    {Quillbay::kSnapshotApi, 1, Quillbay::kMethodHistory, RunSnapshotHandler},
    {Quillbay::kSnapshotApi, 1, Quillbay::kMethodDesc, RunSnapshotHandler},
    {Quillbay::kSnapshotApi, 2, Quillbay::kMethodList, RunSnapshotHandler},
    {Quillbay::kSnapshotApi, 2, Quillbay::kMethodHistory, RunSnapshotHandler},
    {Quillbay::kSnapshotApi, 2, Quillbay::kMethodDesc, RunSnapshotHandler},
    {nullptr, 0, nullptr, nullptr},
};

const APITableEntry* GetAPITable() { return gTable; }

}  // extern "C"
