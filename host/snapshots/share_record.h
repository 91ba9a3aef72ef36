// The share record the services hand out (ORVAShareGet): a copy of the
// share's configuration, taken at lookup, and what the record has learnt
// about its snapshots so that a request over N snapshots costs O(N).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "config/config.h"
#include "snapshots/attribute_store.h"

// The services receive the record const; what it learns is a cache beside
// the configuration, hence mutable.
struct ORVAShare {
    orva::ShareEntry entry;
    std::string stateDir;
    // Found on first use, once per record; shared with the process's cache.
    mutable std::shared_ptr<const orva::AttributeStore> attributes;
    // Names that the last ORVAShareSnapList found to be real snapshots,
    // sorted, so that reading their attributes needs no further system call.
    mutable std::vector<std::string> knownSnapshots;
    // The "#snapshot" folder that listing read them from, lent to modules
    // (ORVAShareSnapDirFd) so that they look into the very folder listed.
    mutable orva::UniqueFd snapshotDir;
};

namespace orva {

// Whether the last ORVAShareSnapList on the record found `name`; O(log N).
bool IsKnownSnapshot(const ORVAShare& share, std::string_view name);

}  // namespace orva
