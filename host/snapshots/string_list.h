// The host's side of the string list (DRAVCSzList): filling it.
#pragma once

#include <string_view>

#include <orva/share.h>

namespace orva {

// Appends a copy of `item` to the list, growing it when it is full. The list
// keeps its address. False when out of memory; the list is then unchanged.
bool AppendToList(DRAVCSzList& list, std::string_view item);

}  // namespace orva
