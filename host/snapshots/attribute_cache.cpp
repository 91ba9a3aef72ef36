#include "snapshots/attribute_cache.h"

#include <sys/stat.h>
#include <syslog.h>

#include <map>
#include <memory>
#include <string>

#include "context/process_context.h"
#include "identity/identity.h"
#include "snapshots/share_record.h"
#include "wfm/wfm_error.h"

namespace orva {

namespace {

// What tells one version of a store file from another.
struct FileVersion {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileVersion& other) const {
        return exists == other.exists && device == other.device && inode == other.inode &&
               size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

struct CachedStore {
    FileVersion version;
    std::shared_ptr<const AttributeStore> store;
    // The recheck that found the file unchanged; trusted without a look of
    // its own only by the request that recheck began.
    unsigned long checkedAt = 0;
};

// Counts RecheckAttributeStores calls; 0 is never a recheck.
unsigned long gRecheck = 0;

// By file path; a process serves one request at a time, so no lock.
std::map<std::string, CachedStore>& StoreCache() {
    static std::map<std::string, CachedStore> cache;
    return cache;
}

FileVersion VersionOf(const std::string& path) {
    FileVersion version;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return version;
    version.exists = true;
    version.device = st.st_dev;
    version.inode = st.st_ino;
    version.size = st.st_size;
    version.modified = st.st_mtim;
    version.changed = st.st_ctim;
    return version;
}

}  // namespace

void RecheckAttributeStores() {
    ++gRecheck;
    auto& cache = StoreCache();
    for (auto it = cache.begin(); it != cache.end();) {
        if (VersionOf(it->first) == it->second.version && it->second.version.exists) {
            it->second.checkedAt = gRecheck;
            ++it;
        } else {
            it = cache.erase(it);
        }
    }
}

const AttributeStore* Attributes(const ORVAShare& share) {
    if (share.attributes) return share.attributes.get();
    const std::string path = AttributeStore::PathOf(share.stateDir, share.entry.name);
    if (CurrentRequest() != nullptr) {
        const auto found = StoreCache().find(path);
        if (found != StoreCache().end() && found->second.checkedAt == gRecheck) {
            share.attributes = found->second.store;
            return share.attributes.get();
        }
    }
    // The store is the host's, 0600 in a 0700 directory: the user a request
    // runs as cannot read it, and must not.
    const ScopedHostRights hostRights;
    if (!hostRights.ok()) {
        SetWfmError(kWfmIdentitySwitch);
        return nullptr;
    }
    const FileVersion version = VersionOf(path);
    CachedStore& cached = StoreCache()[path];
    if (!cached.store || !version.exists || !(cached.version == version)) {
        auto store = std::make_shared<AttributeStore>();
        std::string error;
        if (!AttributeStore::Load(share.stateDir, share.entry.name, *store, error)) {
            StoreCache().erase(path);
            syslog(LOG_ERR, "snapshot attributes of share %s: %s", share.entry.name.c_str(),
                   error.c_str());
            SetWfmError(kWfmStateStore);
            return nullptr;
        }
        cached = {version, std::move(store)};
    }
    if (CurrentRequest() != nullptr && version.exists) cached.checkedAt = gRecheck;
    share.attributes = cached.store;
    return share.attributes.get();
}

}  // namespace orva
