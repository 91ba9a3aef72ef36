// The share record the services hand out (ORVAShareGet): a copy of the
// share's configuration, taken at lookup, and what the record has learnt
// about its snapshots so that a request over N snapshots costs O(N).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "snapshots/attribute_store.h"

// The services receive the record const; what it learns is a cache beside
// the configuration, hence mutable.
struct ORVAShare {
    orva::ShareEntry entry;
    std::string stateDir;
    // Loaded on first use, once per record.
    mutable std::unique_ptr<orva::AttributeStore> attributes;
    // Names that the last ORVAShareSnapList found to be real snapshots,
    // sorted, so that reading their attributes needs no further system call.
    mutable std::vector<std::string> knownSnapshots;
};

namespace orva {

// The record's attribute store, loaded with the host's own rights on first
// use; null (with the file-manager error set) when it cannot be read.
const AttributeStore* Attributes(const ORVAShare& share);

// Whether the last ORVAShareSnapList on the record found `name`; O(log N).
bool IsKnownSnapshot(const ORVAShare& share, std::string_view name);

}  // namespace orva
