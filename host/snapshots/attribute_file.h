// The attribute store's file, written one snapshot a line:
//
//   {"snapshots": {
//     "2024-05-01_10.00.00": {"desc": "before the upgrade", "hide": false,
//                             "created": "2024-05-01T10:00:00Z"},
//     "2024-05-02_10.00.00": {"desc": "scheduled", "hide": false,
//                             "created": "2024-05-02T10:00:00Z",
//                             "scheduled": true, "keep": true},
//     "2024-05-03_09.12.00": {"desc": "before the move", "hide": false,
//                             "created": "2024-05-03T09:12:00Z", "by": "alice"}
//   }}
//
// "scheduled" and "keep" are written only when true, and "by" only when
// not empty, so that a store of a share without a schedule reads as
// before, and files written before they existed read as snapshots taken
// by hand (at the server) and not kept.
//
// It is JSON, and read by a parser of exactly this shape rather than a
// general one: every `orva call` and every worker after a change of the
// file reads it whole. Measured on 1024 snapshots, strict jsoncpp takes
// about 2 us an entry against 0.3 us here (7x), which adds 3.3 ms to a
// 15 ms `orva call list`. Strict: anything else (a member missing or
// unknown, a wrong type, a name twice, text after the end) is an error.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "snapshots/attribute_store.h"

namespace orva {

using AttributeEntries = std::map<std::string, SnapshotAttributes, std::less<>>;

// False, with `error` saying what and where (a byte offset), when `content`
// is not a store; `entries` is then left as it was.
bool ParseAttributeFile(std::string_view content, AttributeEntries& entries, std::string& error);

std::string FormatAttributeFile(const AttributeEntries& entries);

}  // namespace orva
