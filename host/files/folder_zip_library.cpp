#include <dlfcn.h>

#include <mutex>
#include <string>

#include "files/folder_zip.h"

namespace orva::files {

FolderZipWriter LoadFolderZipWriter(std::string& problem) {
    // Loaded by name, from this module's own library path: where the host
    // library is, in a build tree as once installed. Kept loaded for the
    // process's life; a process that failed tries again at its next zip.
    static std::mutex loading;
    static FolderZipWriter writer = nullptr;
    const std::lock_guard<std::mutex> held(loading);
    if (writer != nullptr) return writer;
    void* library = dlopen("liborva-zip.so", RTLD_NOW | RTLD_LOCAL);
    void* entry = library != nullptr ? dlsym(library, "orva_write_folder_zip") : nullptr;
    if (entry == nullptr) {
        const char* message = dlerror();
        problem = std::string("the zip writer cannot be loaded: ") +
                  (message != nullptr ? message : "no orva_write_folder_zip in liborva-zip.so");
        if (library != nullptr) dlclose(library);
        return nullptr;
    }
    writer = reinterpret_cast<FolderZipWriter>(entry);
    return writer;
}

}  // namespace orva::files
