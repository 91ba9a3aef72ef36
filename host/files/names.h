// Names as the API carries them. A file name is bytes; JSON text is
// UTF-8. An entry's "name" is the name made valid UTF-8 (each bad
// sequence one U+FFFD, for showing); where that is not the name itself,
// "ename" beside it is the name percent-encoded, byte for byte. A path
// parameter may come as "path" (text) or as "epath" (percent-encoded
// bytes, "/" between names as it is), so that such a file can be named
// again: downloaded, restored, listed.
#pragma once

#include <string>

#include <json/value.h>

#include "common/percent.h"

namespace orva::files {

// Sets entry["name"], and entry["ename"] when the name is not valid UTF-8.
void PutName(Json::Value& entry, const std::string& name);

}  // namespace orva::files
