#include "files/names.h"

#include "common/percent.h"
#include "common/utf8.h"

namespace orva::files {

void PutName(Json::Value& entry, const std::string& name) {
    if (IsValidUtf8(name)) {
        entry["name"] = name;
    } else {
        entry["name"] = ToValidUtf8(name);
        entry["ename"] = PercentEncoded(name);
    }
}

}  // namespace orva::files
