#include <dlfcn.h>

#include <mutex>
#include <string>

#include "common/text.h"
#include "files/folder_zip.h"

namespace orva::files {

namespace {

// liborva-zip.so lies beside the host library, in a build tree as once
// installed: its path is read off the host library this process mapped,
// not left to the loader's search by name (a sanitizer's dlopen stands in
// as the caller, and searches its own library path, not this module's).
std::string ZipLibraryPath() {
    Dl_info host{};
    if (dladdr(reinterpret_cast<void*>(&IsPathComponent), &host) == 0 ||
        host.dli_fname == nullptr) {
        return "liborva-zip.so";
    }
    const std::string hostPath = host.dli_fname;
    return hostPath.substr(0, hostPath.rfind('/') + 1) + "liborva-zip.so";
}

}  // namespace

FolderZipWriter LoadFolderZipWriter(std::string& problem) {
    // Kept loaded for the process's life; a process that failed tries
    // again at its next zip.
    static std::mutex loading;
    static FolderZipWriter writer = nullptr;
    const std::lock_guard<std::mutex> held(loading);
    if (writer != nullptr) return writer;
    const std::string path = ZipLibraryPath();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = library != nullptr ? dlsym(library, "orva_write_folder_zip") : nullptr;
    if (entry == nullptr) {
        const char* message = dlerror();
        problem =
            "the zip writer cannot be loaded: " +
            (message != nullptr ? std::string(message) : "no orva_write_folder_zip in " + path);
        if (library != nullptr) dlclose(library);
        return nullptr;
    }
    writer = reinterpret_cast<FolderZipWriter>(entry);
    return writer;
}

}  // namespace orva::files
