// The attribute store's file, written one snapshot a line:
//
//   {"snapshots": {
//     "2024-05-01_10.00.00": {"desc": "before the upgrade", "hide": false,
//                             "created": "2024-05-01T10:00:00Z"}
//   }}
//
// It is JSON, and read by a parser of exactly this shape rather than a
// general one: a listing of thousands of snapshots pays for reading it, and
// a general JSON library costs more per entry than the listing's own
// system calls. Strict: anything else (a member missing or unknown, a wrong
// type, a name twice, text after the end) is an error.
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
bool ParseAttributeFile(std::string_view content, AttributeEntries& entries,
                        std::string& error);

std::string FormatAttributeFile(const AttributeEntries& entries);

}  // namespace orva
