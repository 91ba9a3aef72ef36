// The host's share, snapshot and privilege services as a module calls them.
//
// Conventions: a negative result is a failure and sets the file-manager error
// (WfmLibGetErr); every release function accepts a null handle. Strings are
// NUL-terminated. A snapshot is named by the name of its directory in the
// share's "#snapshot" directory.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A shared folder as configured on the host. Opaque to modules.
struct ORVAShare;

// A growable list of strings. Modules only read it: items[0..count-1] are
// NUL-terminated strings owned by the list; count <= 0 means empty.
struct DRAVCSzList {
    int32_t count;
    int32_t capacity;
    char** items;
};

// A chain of snapshot filters, built by ORVAShareSnapSelectorAdd. Opaque.
struct ORVAShareSnapSelector;

// A filter function for ORVAShareSnapSelectorAdd: tells whether the named
// snapshot of the share passes `filter`; positive passes, 0 does not,
// negative means the filter cannot be evaluated.
using ORVAShareSnapSelectFunction = int (*)(const ORVAShare* share,
                                            const char* snapshot,
                                            const char* filter);

// 0 when `user`, on `session`, may not list `path` ("/share/..."); non-zero
// when they may.
int CheckShareListPrivilege(const char* user, const char* session,
                            const char* path);

// Looks up the share with exactly this name. 0 or more: *share holds a record
// to release with ORVAShareFree.
int ORVAShareGet(const char* name, ORVAShare** share);
void ORVAShareFree(ORVAShare* share);

// Positive: `path` is the root of a btrfs subvolume; 0: it is not; -1: the
// path cannot be examined.
int ORVABtrfsIsSubVol(const char* path);

// 0 or more: *status holds the share's snapshot browsing status, 1 when
// browsing is enabled.
int DRAVShareSnapshotBrowsingStatusGet(const ORVAShare* share, int* status);

// An empty list with room for `capacity` items; null when out of memory.
DRAVCSzList* DRAVCSzListAlloc(int capacity);
void DRAVCSzListFree(DRAVCSzList* list);

// The attribute filter for ORVAShareSnapSelectorAdd. Its filter text is
// "attr==value" or "attr!=value", joined by "&&".
int ORVAShareSnapAttrSelector(const ORVAShare* share, const char* snapshot,
                              const char* filter);

// Appends (`select`, `filter`) to the selector; *selector may be null, and
// then a new selector is made. 0 or more: *selector holds the selector, to
// release with ORVAShareSnapEnumFree.
int ORVAShareSnapSelectorAdd(ORVAShareSnapSelector** selector,
                             ORVAShareSnapSelectFunction select,
                             const char* filter);
void ORVAShareSnapEnumFree(ORVAShareSnapSelector* selector);

// Appends the names of the share's snapshots that pass `selector` (all of
// them when it is null) to *list, sorted by name. The list may be replaced
// by a larger one: read it through *list afterwards. 0 or more on success.
int ORVAShareSnapList(const ORVAShare* share, DRAVCSzList** list,
                      const ORVAShareSnapSelector* selector);

// The share's "#snapshot" folder as the last ORVAShareSnapList on `share`
// read it: a descriptor open for reading that the record owns (the caller
// never closes it), valid until the next ORVAShareSnapList on the record or
// ORVAShareFree. The names that listing gave are entries of this folder, so
// a snapshot's copy opened below it is one of the snapshots listed, never of
// a folder put in its place since, and "#snapshot" needs no second open.
// Negative when the record has not been listed, or its last listing read no
// folder (and so gave no names).
int ORVAShareSnapDirFd(const ORVAShare* share);

// Reads the attribute `attr` ("desc", "hide", ...) of the named snapshot
// into `buffer`, truncated to size - 1 bytes and always NUL-terminated.
// Negative when the snapshot or the attribute is unknown.
int ORVAShareSnapAttrGet(const ORVAShare* share, const char* snapshot,
                         const char* attr, char* buffer, size_t size);

}  // extern "C"
