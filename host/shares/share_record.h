// The share record the services hand out (ORVAShareGet): a copy of the
// share's configuration, taken at lookup, and what the record has learnt
// about its snapshots so that a request over N snapshots costs O(N).
#pragma once

#include <memory>
#include <set>
#include <string>

#include "config/config.h"
#include "snapshots/attribute_store.h"

struct ORVAShare {
    orva::ShareEntry entry;
    std::string stateDir;
    // Loaded on first use, once per record.
    std::unique_ptr<orva::AttributeStore> attributes;
    // Names that the last ORVAShareSnapList found to be real snapshots, so
    // that reading their attributes needs no further system call.
    std::set<std::string> knownSnapshots;
};

namespace orva {

// The record's attribute store, loaded with the host's own rights on first
// use; null (with the file-manager error set) when it cannot be read.
const AttributeStore* Attributes(ORVAShare& share);

}  // namespace orva
