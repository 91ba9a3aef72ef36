// The parsed attribute stores a process keeps, so that a worker serving
// many requests reads a share's store again only when its file changed.
#pragma once

struct ORVAShare;

namespace orva {

class AttributeStore;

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

}  // namespace orva
