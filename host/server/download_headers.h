// The HTTP side of a download, as plain functions of the request's and the
// file's text, so that the rules are tested without a socket: which part of
// the file a Range header asks for, how the file's name is given to the
// browser to save it as, and the dates and tags of caching.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orva {

// GET /api/download?path=PATH[&inline=1]: PATH any bytes, percent-decoded.
struct DownloadForm {
    std::string path;
    bool inlineAsked = false;
};
// False, with `reason`, without exactly one `path`, or with any other
// parameter than `path` and `inline`, or `inline` other than 1 or 0.
bool ParseDownloadForm(const std::multimap<std::string, std::string>& form, DownloadForm& download,
                       std::string& reason);

// What a Range header asks of a file of `length` bytes. Only one range of
// bytes is served: a header that is not "bytes=..." with one range, or
// that cannot be read, is the whole file, as a server that ignores it
// would answer; a range wholly past the end is Unsatisfiable (416).
enum class RangeAsk { Whole, Part, Unsatisfiable };
RangeAsk ReadRange(const std::string& header, uint64_t length, uint64_t& first, uint64_t& last);

// Content-Disposition for a file stored as `name` (any bytes): "attachment"
// or "inline", an ASCII `filename` for old clients (characters it cannot
// hold as "_") and RFC 6266's `filename*` in UTF-8 (percent-encoded; a
// byte that is not UTF-8 becomes U+FFFD).
std::string Disposition(const std::string& name, bool inlineShown);

// An IMF-fixdate (RFC 9110), "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(int64_t seconds);

// The ETag header's value for a tag: a quoted string.
std::string EntityTag(const std::string& tag);

// Whether If-None-Match (a list of entity tags, or "*") names `etag`.
bool TagMatches(const std::string& header, const std::string& etag);

}  // namespace orva
