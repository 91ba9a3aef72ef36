/*
 * Splits text at a separator into a JSON array of strings; null text counts as empty.
 */
#include <orva/webapi.h>

#include <string>

namespace ORVA {

Json::Value WebAPIUtil::ParseToArray(const char* text, const char* separator, bool keepEmpty) {
    Json::Value pieces(Json::arrayValue);
    const std::string whole = text == nullptr ? std::string() : text;
    const std::string sep = separator == nullptr ? std::string() : separator;
    // An empty separator would be found at the same place forever, so the text stays whole.
    if (sep.empty()) {
        if (keepEmpty || !whole.empty()) pieces.append(whole);
        return pieces;
    }
    // Nothing before a leading separator is a piece: "/a" is ["a"] either way.
    size_t start = whole.compare(0, sep.size(), sep) == 0 ? sep.size() : 0;
    while (true) {
        const size_t end = whole.find(sep, start);
        const std::string piece =
            whole.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // "/a//b/" split at "/" gives "a", "", "b", "" with keepEmpty, and "a", "b" without.
        if (keepEmpty || !piece.empty()) pieces.append(piece);
        if (end == std::string::npos) break;
        start = end + sep.size();
    }
    return pieces;
}

}  // namespace ORVA
