#include "files/names.h"

#include "common/percent.h"
#include "common/utf8.h"

namespace orva::files {

void PutName(Json::Value& entry, const std::string& name) {
    // Keys that jsoncpp neither duplicates nor copies: a list puts one in
    // each of thousands of entries.
    static const Json::StaticString kName("name");
    static const Json::StaticString kEname("ename");
    if (IsValidUtf8(name)) {
        entry[kName] = name;
    } else {
        entry[kName] = ToValidUtf8(name);
        entry[kEname] = PercentEncoded(name);
    }
}

}  // namespace orva::files
