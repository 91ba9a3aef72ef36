// Loads web-API modules and routes a request to the table rows that serve
// it: the check function first, the entry function only when the check
// lets the request through.
#pragma once

#include <string>
#include <vector>

#include <orva/webapi.h>
#include <orva/webapi_table.h>

namespace orva {

enum class DispatchStatus {
    Served,          // a row served the request; the response holds its outcome
    UnknownApi,      // no loaded module serves the API
    UnknownVersion,  // the API is served, but not in this version
    UnknownMethod,   // the API and version are served, the method is not
    ChangeByGet,     // the method changes something and came by the GET form
};

// A check row's `reserved0` (0 in every row a platform module has): the
// host's own modules set this on a method that changes anything, which the
// host then never serves through the GET form. A GET is what a page of
// another port of the same host makes a browser send with the user's
// cookie (an <img src>), without asking first.
constexpr int32_t kRowChangesSomething = 1;

class ModuleRegistry {
public:
    ModuleRegistry() = default;
    ~ModuleRegistry();  // unloads every module
    ModuleRegistry(const ModuleRegistry&) = delete;
    ModuleRegistry& operator=(const ModuleRegistry&) = delete;

    // Loads every "*.so" in `directory`, in name order. A module that fails
    // to load adds one line to `problems` (file and reason) and the others
    // still load. False when the directory cannot be read, or is not safe
    // to load from (common/safe_file.h): then nothing is loaded.
    bool LoadDirectory(const std::string& directory, std::vector<std::string>& problems);

    // Loads one module: checks that the file is safe to load as root
    // (common/safe_file.h), then dlopen, then both tables, each up to its
    // end row.
    // Refuses a file without either table, with a message saying which, and
    // one that serves a method (API, version, name) a loaded module already
    // serves, naming both files.
    bool Load(const std::string& path, std::string& error);

    // A request on a row without a check row is refused as UnknownMethod:
    // the host never runs a method whose parameters nobody checked.
    // `viaGet`: the request came by the GET form; a method whose check row
    // has kRowChangesSomething is then refused as ChangeByGet, unrun.
    DispatchStatus Dispatch(const std::string& api, int version, const std::string& method,
                            ORVA::APIRequest& request, ORVA::APIResponse& response,
                            bool viaGet = false) const;

    // Whether a loaded module serves `api`, in any version.
    bool Serves(const std::string& api) const;

    size_t size() const { return modules_.size(); }

private:
    struct Module {
        std::string path;
        void* handle;
        const APITableEntry* methods;
        const APICheckTableEntry* checks;
    };
    // The loaded module that already serves a row of `rows`, with `row`
    // saying which; null when none does.
    const Module* Serving(const APITableEntry* rows, std::string& row) const;

    std::vector<Module> modules_;
};

}  // namespace orva
