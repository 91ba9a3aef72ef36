/*
 * Turns request text into download choices and builds header values for the answer, with no state
 * kept between calls. The readers take text as the client sent it: a bad form gives false and a
 * reason, while a Range that cannot be read falls back to the whole file. The writers return bare
 * values, without the header's name. A tag goes through EntityTag first, since TagMatches compares
 * it quotes included.
 */
#include "server/download_headers.h"

#include <ctime>

#include "common/percent.h"
#include "common/text.h"
#include "common/utf8.h"

namespace orva {

bool ParseDownloadForm(const std::multimap<std::string, std::string>& form, DownloadForm& download,
                       std::string& reason) {
    // Clears what an earlier call left; after a false return the form may be half filled.
    download = DownloadForm();
    size_t paths = 0;
    for (const auto& [name, value] : form) {
        if (name == "path") {
            ++paths;
            download.path = value;
        } else if (name == "inline" && (value == "1" || value == "0")) {
            download.inlineAsked = value == "1";
        } else {
            reason = "a download takes path and inline=1 only";
            return false;
        }
    }
    if (paths != 1) {
        reason = "a download needs one path";
        return false;
    }
    return true;
}

namespace {

// Digits only, within uint64_t.
bool ReadNumber(const std::string& text, uint64_t& value) {
    // Nineteen digits are at most 9999999999999999999, below 2^64, so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

std::string Trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

// Sets `first` and `last`, both inclusive, for Part alone; on the other results they keep the
// caller's values.
RangeAsk ReadRange(const std::string& header, uint64_t length, uint64_t& first, uint64_t& last) {
    const std::string ask = Trimmed(header);
    if (ask.rfind("bytes=", 0) != 0) return RangeAsk::Whole;
    const std::string range = Trimmed(ask.substr(6));
    // More than one range is served whole: one answer, one part, and no
    // multipart body to get wrong.
    if (range.find(',') != std::string::npos) return RangeAsk::Whole;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) return RangeAsk::Whole;
    const std::string from = Trimmed(range.substr(0, dash));
    const std::string to = Trimmed(range.substr(dash + 1));
    uint64_t a = 0;
    uint64_t b = 0;
    if (from.empty()) {
        // "-N": the last N bytes.
        if (!ReadNumber(to, b)) return RangeAsk::Whole;
        if (b == 0 || length == 0) return RangeAsk::Unsatisfiable;
        // With length 1000, "bytes=-300" gives 700 to 999; "bytes=-5000" gives 0 to 999, where the
        // subtraction would wrap.
        first = b >= length ? 0 : length - b;
        last = length - 1;
        return RangeAsk::Part;
    }
    if (!ReadNumber(from, a)) return RangeAsk::Whole;
    if (to.empty()) {
        // An open end is the largest number, cut to the last byte below: "bytes=900-" of 1000
        // gives 900 to 999.
        b = UINT64_MAX;
    } else if (!ReadNumber(to, b) || b < a) {
        return RangeAsk::Whole;
    }
    // An empty file always stops here, so length - 1 below cannot wrap.
    if (a >= length) return RangeAsk::Unsatisfiable;
    first = a;
    last = b >= length ? length - 1 : b;
    return RangeAsk::Part;
}

std::string Disposition(const std::string& name, bool inlineShown) {
    const std::string text = ToValidUtf8(name);
    // One "_" for each character the quoted ASCII name cannot hold; a
    // UTF-8 character is one, however many bytes it takes.
    std::string fallback;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A continuation byte adds nothing, as its lead byte already gave the "_": "é.txt" becomes
        // "_.txt". This counts on the text being valid UTF-8 by now.
        if ((byte & 0xc0) == 0x80) continue;
        fallback += (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') ? c : '_';
    }
    if (fallback.empty()) fallback = "download";
    return std::string(inlineShown ? "inline" : "attachment") + "; filename=\"" + fallback +
           "\"; filename*=UTF-8''" + PercentEncoded(text);
}

std::string HttpDate(int64_t seconds) {
    return UtcText(static_cast<time_t>(seconds), "%a, %d %b %Y %H:%M:%S GMT");
}

std::string EntityTag(const std::string& tag) { return "\"" + tag + "\""; }

bool TagMatches(const std::string& header, const std::string& etag) {
    size_t start = 0;
    // The last item ends at header.size(), which puts start one past it and ends the loop.
    while (start <= header.size()) {
        size_t comma = header.find(',', start);
        if (comma == std::string::npos) comma = header.size();
        std::string one = Trimmed(header.substr(start, comma - start));
        if (one.rfind("W/", 0) == 0) one = one.substr(2);  // a weak match is enough for GET
        if (one == "*" || one == etag) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace orva
