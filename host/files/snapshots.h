// A share's snapshots as ORVA.Files shows them: those the host's one rule
// shows (snapshots/shown_snapshots.h, the rule Samba's view follows too),
// sorted by name, each with its description and creation time (read with
// the host's rights from its state, the names as the user from the
// share's "#snapshot" folder).
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace orva::files {

struct ShownSnapshot {
    std::string name;
    std::string desc;
    std::string created;  // "YYYY-MM-DDTHH:MM:SSZ", or empty when unknown
};

// 0 or an errno value.
int ShownSnapshots(const ShareEntry& share, std::vector<ShownSnapshot>& snapshots);

// Whether `name` is one of them: 0 with `shown` set, or an errno value.
int IsShownSnapshot(const ShareEntry& share, const std::string& name, ShownSnapshot& shown,
                    bool& found);

// Seconds since the epoch of a `created` text; 0 when empty or unusable.
long long CreatedSeconds(const std::string& created);

}  // namespace orva::files
