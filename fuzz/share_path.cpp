// A path in the share namespace, as a client sends it: the host splits it
// with SplitSharePath (the privilege check and path resolution), the module
// with WebAPIUtil::ParseToArray. Neither may crash, and on every path the
// host accepts both must read the same share and the same components, or
// the module would look at another file than the one the host checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <orva/webapi.h>

#include "shares/share_path.h"
#include "wfm/wfm_error.h"

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

void CheckComponent(const std::string& part) {
    Check(!part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    std::string share;
    std::vector<std::string> below;
    const int result = orva::SplitSharePath(path, share, below);

    // The module gets the path as C text: it ends at the first NUL.
    const Json::Value pieces = ORVA::WebAPIUtil::ParseToArray(path.c_str(), "/", false);
    for (const Json::Value& piece : pieces) {
        Check(piece.isString() && !piece.asString().empty() &&
              piece.asString().find('/') == std::string::npos);
    }
    ORVA::WebAPIUtil::ParseToArray(path.c_str(), "/", true);

    if (result != orva::kWfmOk) return 0;
    CheckComponent(share);
    for (const std::string& part : below) CheckComponent(part);
    Check(pieces.size() == below.size() + 1 && pieces[0].asString() == share);
    for (Json::ArrayIndex i = 0; i < below.size(); ++i) Check(pieces[i + 1].asString() == below[i]);
    return 0;
}
