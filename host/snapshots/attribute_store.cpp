/*
 * Keeps one share's snapshot attributes in memory between a load from its JSON file and a save
 * that replaces the file. A change goes in a fixed order: take the AttributeStoreLock, Load, Set
 * or Remove, then Save while the lock is still held. Loading before locking could write back a
 * stale copy over another process's change. Set and Remove touch only the map, so nothing reaches
 * the disk until Save.
 */
#include "snapshots/attribute_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/text.h"
#include "snapshots/attribute_file.h"

namespace orva {

namespace {

constexpr std::string_view kDesc = "desc";
constexpr std::string_view kHide = "hide";
constexpr std::string_view kCreated = "created";

// Makes one level only, so callers create the state directory before the one inside it. A path
// that already exists counts as success and keeps its mode.
bool MakeDirectory(const std::string& path, std::string& error) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    error = ErrnoText("cannot create " + path);
    return false;
}

}  // namespace

std::string AttributeStore::PathOf(const std::string& stateDir, const std::string& share) {
    return stateDir + "/snapshots/" + share + ".json";
}

bool AttributeStore::Load(const std::string& stateDir, const std::string& share,
                          AttributeStore& store, std::string& error) {
    // The share name becomes a file name, so it must stay one component.
    if (!IsPathComponent(share)) {
        error = "\"" + share + "\" cannot name an attribute file";
        return false;
    }
    AttributeStore loaded;
    loaded.stateDir_ = stateDir;
    loaded.path_ = PathOf(stateDir, share);
    std::string content;
    bool missing = false;
    if (!ReadWholeFile(loaded.path_, content, missing, error)) {
        // A failed read is an error unless the file is merely missing; then the message is dropped
        // and the entries stay empty.
        if (!missing) return false;
        error.clear();
    } else if (!ParseAttributeFile(content, loaded.entries_, error)) {
        error = loaded.path_ + " is not a snapshot attribute store: " + error;
        return false;
    }
    // `store` changes only here, so a failed load leaves the caller's copy as it was.
    store = std::move(loaded);
    return true;
}

bool AttributeStoreLock::Take(const std::string& stateDir, const std::string& share,
                              std::string& error) {
    if (!IsPathComponent(share)) {
        error = "\"" + share + "\" cannot name an attribute file";
        return false;
    }
    if (!MakeDirectory(stateDir, error) || !MakeDirectory(stateDir + "/snapshots", error)) {
        return false;
    }
    // The lock sits on a file of its own because Save replaces the store's file: a lock on the old
    // file would not hold off a process that opens the new one.
    const std::string path = stateDir + "/snapshots/" + share + ".lock";
    // The lock lasts while this descriptor is open, so it is kept in fd_. O_CLOEXEC stops a
    // program started meanwhile from inheriting it and prolonging the lock.
    fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.valid()) {
        error = ErrnoText("cannot open " + path);
        return false;
    }
    while (flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = ErrnoText("cannot lock " + path);
            return false;
        }
    }
    return true;
}

bool AttributeStore::IsAttributeName(std::string_view attr) {
    return attr == kDesc || attr == kHide || attr == kCreated;
}

SnapshotAttributes AttributeStore::Get(std::string_view snapshot) const {
    const auto found = entries_.find(snapshot);
    return found == entries_.end() ? SnapshotAttributes() : found->second;
}

void AttributeStore::Set(const std::string& snapshot, const SnapshotAttributes& attributes) {
    entries_[snapshot] = attributes;
}

void AttributeStore::Remove(std::string_view snapshot) {
    const auto found = entries_.find(snapshot);
    if (found != entries_.end()) entries_.erase(found);
}

bool AttributeStore::Save(std::string& error) const {
    // Only Load sets path_, so a default-constructed store cannot be saved.
    if (path_.empty()) {
        error = "the attribute store was not loaded";
        return false;
    }
    if (!MakeDirectory(stateDir_, error) || !MakeDirectory(stateDir_ + "/snapshots", error)) {
        return false;
    }
    return ReplaceFile(path_, FormatAttributeFile(entries_), 0600, error);
}

bool AttributeStore::GetText(std::string_view snapshot, std::string_view attr,
                             std::string_view& value) const {
    // Static because `value` may be left viewing its strings after the return.
    static const SnapshotAttributes kDefaults;
    const auto found = entries_.find(snapshot);
    const SnapshotAttributes& attributes = found == entries_.end() ? kDefaults : found->second;
    if (attr == kDesc) {
        value = attributes.desc;
    } else if (attr == kHide) {
        value = attributes.hide ? "true" : "false";
    } else if (attr == kCreated) {
        value = attributes.created;
    } else {
        return false;
    }
    return true;
}

}  // namespace orva
