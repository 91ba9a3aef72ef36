/*
 * Fills a registry of shared libraries and finds in their tables the functions that answer a
 * request. Loading checks the file, opens it, fetches both tables and keeps the module only if
 * they are well formed and clash with no module already kept. Dispatch then walks those tables
 * directly, without bounds of its own, so it relies on what loading proved. The tables are used
 * where the module put them, so its handle stays open as long as the registry lives.
 */
#include "framework/module_loader.h"
#include "common/safe_file.h"
#include "common/text.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orva {

namespace {

// A table is read up to its end row; a module that forgot it would make
// the host read past the array, so the walk is bounded.
constexpr size_t kMaxRows = 4096;

// The row at index 4095 is the last one looked at, so a table has room for 4095 rows before its
// end row. The later walks over a table stop at the end row alone and need this check to have
// passed.
template <typename Row>
bool HasEndRow(const Row* rows) {
    for (size_t i = 0; i < kMaxRows; ++i) {
        if (rows[i].api == nullptr) return true;
    }
    return false;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

ModuleRegistry::~ModuleRegistry() {
    for (const Module& module : modules_) dlclose(module.handle);
}

bool ModuleRegistry::LoadDirectory(const std::string& directory,
                                   std::vector<std::string>& problems) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        problems.push_back(ErrnoText(directory + ": cannot read the modules directory"));
        return false;
    }
    // Whoever may put a file here has it run as root.
    std::string unsafe;
    if (!IsSafeFile(directory, false, unsafe)) {
        closedir(dir);
        problems.push_back(unsafe + "; no module loaded from it");
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        if (EndsWith(entry->d_name, ".so")) names.push_back(entry->d_name);
    }
    closedir(dir);
    // readdir gives names in no fixed order. Sorting makes the outcome repeatable: when two
    // modules serve the same method, the first by name is kept and the later one refused.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string error;
        if (!Load(directory + "/" + name, error)) problems.push_back(error);
    }
    return true;
}

bool ModuleRegistry::Load(const std::string& path, std::string& error) {
    // A library's constructors run at dlopen, before any table is read:
    // the file is checked first.
    if (!IsSafeFile(path, false, error)) {
        error += "; not loaded";
        return false;
    }
    // RTLD_LOCAL: one module's symbols never satisfy another's.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // The loader's message names the file itself, mostly; say it once.
        const char* message = dlerror();
        std::string reason = message != nullptr ? message : "unknown error";
        // With the path "/m/a.so" (7 characters) the first 9, "/m/a.so: ", are compared and cut. A
        // message that is shorter or starts otherwise stays as it is.
        if (reason.compare(0, path.size() + 2, path + ": ") == 0) {
            reason.erase(0, path.size() + 2);
        }
        error = path + ": cannot load module: " + reason;
        return false;
    }
    const auto getMethods =
        reinterpret_cast<GetAPITableFunction>(dlsym(handle, ORVA_API_TABLE_SYMBOL));
    const auto getChecks =
        reinterpret_cast<GetAPICheckTableFunction>(dlsym(handle, ORVA_API_CHECK_TABLE_SYMBOL));
    // A missing symbol leaves its table null too, so the tests below ask for the symbols first to
    // name the right cause.
    const APITableEntry* methods = getMethods ? getMethods() : nullptr;
    const APICheckTableEntry* checks = getChecks ? getChecks() : nullptr;
    if (getMethods == nullptr) {
        error = path + ": not a web-API module: no " ORVA_API_TABLE_SYMBOL;
    } else if (getChecks == nullptr) {
        error = path + ": not a web-API module: no " ORVA_API_CHECK_TABLE_SYMBOL;
    } else if (methods == nullptr || !HasEndRow(methods)) {
        error = path + ": the method table is null or has no end row";
    } else if (checks == nullptr || !HasEndRow(checks)) {
        error = path + ": the check table is null or has no end row";
    } else if (const Module* other = Serving(methods, error)) {
        // Which of the two would answer depends on the files' names: the
        // administrator must choose, not the load order.
        error = path + ": " + error + ", which " + other->path + " already serves; not loaded";
    } else {
        modules_.push_back({path, handle, methods, checks});
        return true;
    }
    // Each refusal after dlopen ends here and unloads the library; a kept module has returned
    // above with its handle in the registry.
    dlclose(handle);
    return false;
}

const ModuleRegistry::Module* ModuleRegistry::Serving(const APITableEntry* rows,
                                                      std::string& row) const {
    for (const APITableEntry* mine = rows; mine->api != nullptr; ++mine) {
        // Dispatch never matches a row without a method name, so such a row cannot clash.
        if (mine->method == nullptr) continue;
        for (const Module& module : modules_) {
            for (const APITableEntry* theirs = module.methods; theirs->api != nullptr; ++theirs) {
                if (theirs->method != nullptr && std::strcmp(mine->api, theirs->api) == 0 &&
                    mine->version == theirs->version &&
                    std::strcmp(mine->method, theirs->method) == 0) {
                    row = std::string("it serves ") + mine->api + " version " +
                          std::to_string(mine->version) + " method \"" + mine->method + "\"";
                    return &module;
                }
            }
        }
    }
    return nullptr;
}

bool ModuleRegistry::Serves(const std::string& api) const {
    for (const Module& module : modules_) {
        for (const APITableEntry* row = module.methods; row->api != nullptr; ++row) {
            if (api == row->api) return true;
        }
    }
    return false;
}

DispatchStatus ModuleRegistry::Dispatch(const std::string& api, int version,
                                        const std::string& method, ORVA::APIRequest& request,
                                        ORVA::APIResponse& response, bool viaGet) const {
    // The status keeps the closest miss so far. For version 2 of an API, a version 1 row gives
    // UnknownVersion and a version 2 row with another method UnknownMethod, which a further
    // version 1 row does not lower again.
    DispatchStatus status = DispatchStatus::UnknownApi;
    for (const Module& module : modules_) {
        for (const APITableEntry* row = module.methods; row->api != nullptr; ++row) {
            if (api != row->api) continue;
            if (row->version != version) {
                if (status == DispatchStatus::UnknownApi) {
                    status = DispatchStatus::UnknownVersion;
                }
                continue;
            }
            status = DispatchStatus::UnknownMethod;
            if (row->method == nullptr || method != row->method || row->entry == nullptr) {
                continue;
            }
            // The check row is sought in the same module's table only. When none fits, the walk
            // goes on with the status left at UnknownMethod and the entry is not run.
            for (const APICheckTableEntry* check = module.checks; check->api != nullptr; ++check) {
                if (api != check->api || check->version != version || check->method == nullptr ||
                    method != check->method || check->check == nullptr) {
                    continue;
                }
                // Tested before the check function, so that no code of the module runs for a
                // change asked for by GET.
                if (viaGet && (check->reserved0 & kRowChangesSomething) != 0) {
                    return DispatchStatus::ChangeByGet;
                }
                // A check that says no still counts as Served: the response then holds whatever
                // the check put there.
                if (check->check(&request, &response)) {
                    row->entry(&request, &response);
                }
                return DispatchStatus::Served;
            }
        }
    }
    return status;
}

}  // namespace orva
