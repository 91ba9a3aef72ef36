// The stored attributes of one share's snapshots (description, hidden flag,
// creation time, and what the share's schedule needs: whether it took the
// snapshot and whether the snapshot is to be kept). They belong to the host, not to the share: they live in
// <state_dir>/snapshots/<share>.json (directory 0700, file 0600, owned by
// the host), are replaced atomically, and are read with the host's own
// rights even while a request runs as a user. The file's format:
// snapshots/attribute_file.h.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace orva {

struct SnapshotAttributes {
    std::string desc;
    bool hide = false;
    std::string created;     // UTC, "YYYY-MM-DDTHH:MM:SSZ"; empty when unknown
    bool scheduled = false;  // taken by the schedule (`orva snapshot auto`)
    bool keep = false;       // never removed by the schedule
    // The administrator who took it through the web API (ORVA.Admin);
    // empty for one taken by `orva snapshot` or by the schedule.
    std::string by{};
};

// Holds the share's store for one read-modify-write: two `orva snapshot`
// commands at once each change what they change, and neither undoes the
// other's. An exclusive flock(2) on <state_dir>/snapshots/<share>.lock,
// made when missing; readers need none (a store is replaced whole).
class AttributeStoreLock {
public:
    // Waits for the lock. False with `error` set when it cannot be taken.
    bool Take(const std::string& stateDir, const std::string& share, std::string& error);

private:
    UniqueFd fd_;
};

class AttributeStore {
public:
    // Reads the share's file. A missing file is an empty store: a snapshot
    // with no stored attributes has an empty description and is not hidden.
    // A file that is not a store is an error, never an empty store.
    // The share's file: <state_dir>/snapshots/<share>.json.
    static std::string PathOf(const std::string& stateDir, const std::string& share);

    static bool Load(const std::string& stateDir, const std::string& share, AttributeStore& store,
                     std::string& error);

    // Whether `attr` names an attribute: "desc", "hide" or "created".
    static bool IsAttributeName(std::string_view attr);

    // The attributes of `snapshot`, defaults when none are stored.
    SnapshotAttributes Get(std::string_view snapshot) const;
    void Set(const std::string& snapshot, const SnapshotAttributes& attributes);
    void Remove(std::string_view snapshot);

    // Writes the whole store back atomically (write, fsync, rename),
    // creating its directory (and the state directory) when missing.
    bool Save(std::string& error) const;

    // The value of the attribute named `attr` as text ("true"/"false" for
    // hide), viewing the store's own copy: valid until the store changes.
    // Looks up without allocating, as a listing does it once per snapshot.
    // False for an unknown attribute name.
    bool GetText(std::string_view snapshot, std::string_view attr, std::string_view& value) const;

private:
    std::string stateDir_;
    std::string path_;
    std::map<std::string, SnapshotAttributes, std::less<>> entries_;
};

}  // namespace orva
