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
    // Found on first use, once per record; shared with the process's cache.
    mutable std::shared_ptr<const orva::AttributeStore> attributes;
    // Names that the last ORVAShareSnapList found to be real snapshots,
    // sorted, so that reading their attributes needs no further system call.
    mutable std::vector<std::string> knownSnapshots;
};

namespace orva {

// The record's attribute store, found with the host's own rights on first
// use; null (with the file-manager error set) when it cannot be read. A
// worker serves many requests: the parsed store is kept for the process and
// parsed again only when the file changed. Writers replace it by rename, so
// a new file has a new inode; size and times are compared too.
// Inside a request, a store that RecheckAttributeStores found unchanged at
// its start is used as it is, without taking the host's rights back.
const AttributeStore* Attributes(const ORVAShare& share);

// Called with the host's own identity just before a request begins: drops
// every kept store whose file changed, and marks the others current for
// that request. Taking the host's rights back in the middle of a request
// costs four identity changes; a look at each kept file beforehand costs
// one stat, and the request reads every store as it was when it began.
void RecheckAttributeStores();

// Whether the last ORVAShareSnapList on the record found `name`; O(log N).
bool IsKnownSnapshot(const ORVAShare& share, std::string_view name);

}  // namespace orva
