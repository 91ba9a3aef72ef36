// The stored attributes of one share's snapshots (description, hidden flag,
// creation time). They belong to the host, not to the share: they live in
// <state_dir>/snapshots/<share>.json (directory 0700, file 0600, owned by
// the host), are replaced atomically, and are read with the host's own
// rights even while a request runs as a user.
#pragma once

#include <map>
#include <string>

namespace orva {

struct SnapshotAttributes {
    std::string desc;
    bool hide = false;
    std::string created;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"; empty when unknown
};

class AttributeStore {
public:
    // Reads the share's file. A missing file is an empty store: a snapshot
    // with no stored attributes has an empty description and is not hidden.
    static bool Load(const std::string& stateDir, const std::string& share,
                     AttributeStore& store, std::string& error);

    // The attributes of `snapshot`, defaults when none are stored.
    SnapshotAttributes Get(const std::string& snapshot) const;
    void Set(const std::string& snapshot, const SnapshotAttributes& attributes);
    void Remove(const std::string& snapshot);

    // Writes the whole store back atomically (write, fsync, rename).
    bool Save(std::string& error) const;

    // The value of the attribute named `attr` ("desc", "hide", "created") as
    // text ("true"/"false" for hide); false for an unknown attribute name.
    bool GetText(const std::string& snapshot, const std::string& attr,
                 std::string& value) const;

private:
    std::string path_;
    std::map<std::string, SnapshotAttributes> entries_;
};

}  // namespace orva
