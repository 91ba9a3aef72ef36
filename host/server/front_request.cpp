/*
 * Turns what a client or proxy sent into checked values: API calls, logins, cookies and forwarded
 * addresses. A call comes either as JSON through ParseApiBody or as a query through ParseQuery and
 * then ParseApiForm, and both ways end in the same ClientApiCall. The body and query parsers
 * return false with a reason in fixed words, which does not quote the client's text. ClientApiCall
 * and ClientLogin are filled in only on success. Nothing is shared between calls.
 */
#include "server/front_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <set>

#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/wipe.h"

namespace orva {

namespace {

// The bytes of a string value where jsoncpp keeps them: no copy made.
std::string_view StringBytes(const Json::Value& value) {
    const char* begin = nullptr;
    const char* end = nullptr;
    // A value that is not a string gives an empty view. Otherwise the view points into `value` and
    // holds only while that lives unchanged.
    if (!value.getString(&begin, &end)) return {};
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

// Every key and every string below `value` is UTF-8.
bool AllUtf8(const Json::Value& value) {
    // The recursion goes no deeper than the parsed JSON, which kClientJsonDepth bounds.
    if (value.isString()) return IsValidUtf8(StringBytes(value));
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            if (!IsValidUtf8(name) || !AllUtf8(value[name])) return false;
        }
        return true;
    }
    if (value.isArray()) {
        for (const Json::Value& item : value) {
            if (!AllUtf8(item)) return false;
        }
    }
    // Numbers, booleans and null hold no text, so they pass.
    return true;
}

// One JSON object and nothing after it; no comments, no duplicate keys, a
// bounded depth (the body is small, but "[[[[..." must not recurse deep;
// jsoncpp throws when it passes the limit).
bool ParseObject(std::string_view body, Json::Value& root, std::string& reason) {
    std::string ignored;  // jsoncpp's message quotes the text; it stays here
    const bool parsed = ParseJson(body, root, ignored, kClientJsonDepth);
    // A login's password, maybe.
    Wipe(ignored);
    if (!parsed) {
        reason = "the body is not JSON";
        return false;
    }
    // The callers go on to ask for members by name, which jsoncpp does not allow on an array or a
    // string.
    if (!root.isObject()) {
        reason = "the body is not a JSON object";
        return false;
    }
    if (!AllUtf8(root)) {
        reason = "the body holds text that is not UTF-8";
        return false;
    }
    return true;
}

// Refuses extra keys but not missing ones; those are found when the field is read. `known` is the
// wording of `allowed`, so the two must be changed together.
bool OnlyKeys(const Json::Value& root, const std::set<std::string>& allowed,
              const std::string& known, std::string& reason) {
    for (const std::string& name : root.getMemberNames()) {
        if (allowed.count(name) == 0) {
            reason = "the body has a key other than " + known;
            return false;
        }
    }
    return true;
}

bool NonEmptyText(const Json::Value& root, const char* key, std::string& value,
                  std::string& reason) {
    // `root` is const, so a missing key reads as null instead of being added, and null is refused
    // like any other non-string.
    const Json::Value& field = root[key];
    if (!field.isString() || field.asString().empty()) {
        reason = std::string("\"") + key + "\" must be a non-empty string";
        return false;
    }
    value = field.asString();
    return true;
}

// A decimal integer as the GET form carries it: an optional "-" and digits,
// nothing else, within int.
bool ParseVersionText(const std::string& text, int& version) {
    // Read into a wider type first, so 2147483648 is seen to be past INT_MAX and refused instead
    // of wrapping.
    long long number = 0;
    if (!ParseInteger(text, number) || number < INT_MIN || number > INT_MAX) return false;
    version = static_cast<int>(number);
    return true;
}

std::string Trim(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t");
    // For "  ab " start is 2 and end is 3, so two characters are kept.
    return text.substr(start, end - start + 1);
}

}  // namespace

bool ParseApiBody(std::string_view body, ClientApiCall& call, std::string& reason) {
    Json::Value root;
    if (!ParseObject(body, root, reason) ||
        !OnlyKeys(root, {"api", "version", "method", "params"},
                  "\"api\", \"version\", \"method\" and \"params\"", reason)) {
        return false;
    }
    ClientApiCall parsed;
    if (!NonEmptyText(root, "api", parsed.api, reason)) return false;
    // A missing version reads as null and is refused here too, as are "2" and 2.5.
    if (!root["version"].isInt()) {
        reason = "\"version\" must be an integer";
        return false;
    }
    parsed.version = root["version"].asInt();
    if (!NonEmptyText(root, "method", parsed.method, reason)) return false;
    // Asked first because reading root["params"] would add a null member. Leaving params out is
    // allowed; an explicit null is refused.
    if (root.isMember("params")) {
        if (!root["params"].isObject()) {
            reason = "\"params\" must be an object";
            return false;
        }
        parsed.params = root["params"];
    }
    call = parsed;
    return true;
}

namespace {

// Undoes the form encoding once: "a%2Fb+c" becomes "a/b c", and "%2541" becomes "%41", not "A".
// The bytes may be anything; ParseApiForm checks them for UTF-8.
bool Decoded(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else {
            // Two digits must follow: "%4" has size 2 and fails with i at 0, while "%41" has size
            // 3 and passes.
            if (i + 2 >= text.size()) return false;
            const auto hex = [](char digit) {
                if (digit >= '0' && digit <= '9') return digit - '0';
                if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
                if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
                return -1;
            };
            const int high = hex(text[i + 1]);
            const int low = hex(text[i + 2]);
            if (high < 0 || low < 0) return false;
            // For "%2F" this is 2 * 16 + 15 = 47, the slash.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return true;
}

}  // namespace

// Repeated names are all kept, for the caller to judge. On failure `form` still holds the pairs
// read before the bad one.
bool ParseQuery(const std::string& query, std::multimap<std::string, std::string>& form,
                std::string& reason) {
    form.clear();
    size_t start = 0;
    // For "a=1&" the second round starts at 4, the size, finds an empty pair and moves start to 5,
    // which ends the loop. An empty query runs one such round.
    while (start <= query.size()) {
        const size_t end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            // Split before decoding, so an escaped "=" or "&" stays part of the text. "a=b=c"
            // gives the value "b=c"; a pair without "=" is a name with an empty value.
            const size_t equals = pair.find('=');
            std::string name;
            std::string value;
            if (!Decoded(pair.substr(0, equals), name) ||
                !Decoded(equals == std::string::npos ? "" : pair.substr(equals + 1), value)) {
                reason = "the query holds a bad percent escape";
                return false;
            }
            form.emplace(std::move(name), std::move(value));
        }
        start = end + 1;
    }
    return true;
}

bool ParseApiForm(const std::multimap<std::string, std::string>& query, ClientApiCall& call,
                  std::string& reason) {
    ClientApiCall parsed;
    bool haveVersion = false;
    for (const auto& [name, value] : query) {
        // A multimap keeps duplicates side by side; without this check the last of two "method"
        // values would silently win.
        if (query.count(name) != 1) {
            reason = "a query parameter is given more than once";
            return false;
        }
        if (!IsValidUtf8(name) || !IsValidUtf8(value)) {
            reason = "a query parameter is not UTF-8";
            return false;
        }
        if (name == "api") {
            parsed.api = value;
        } else if (name == "method") {
            parsed.method = value;
        } else if (name == "version") {
            if (!ParseVersionText(value, parsed.version)) {
                reason = "\"version\" must be an integer";
                return false;
            }
            haveVersion = true;
        } else {
            // Parameters stay strings in this form: limit=10 arrives as "10", where a JSON body
            // could carry a number.
            parsed.params[name] = value;
        }
    }
    // An absent parameter and an empty one, as in "api=", both end up here.
    if (parsed.api.empty()) {
        reason = "\"api\" must be a non-empty string";
        return false;
    }
    if (!haveVersion) {
        reason = "\"version\" must be an integer";
        return false;
    }
    if (parsed.method.empty()) {
        reason = "\"method\" must be a non-empty string";
        return false;
    }
    call = parsed;
    return true;
}

bool ParseLoginBody(std::string_view body, ClientLogin& login, std::string& reason) {
    Json::Value root;
    // Failures are gathered in `ok` instead of returning early, so that every path reaches the
    // wiping at the end.
    bool ok = ParseObject(body, root, reason) &&
              OnlyKeys(root, {"user", "password"}, "\"user\" and \"password\"", reason);
    // Read through a const reference, so that asking for a missing key gives null and adds
    // nothing.
    const Json::Value& fields = root;
    if (ok && (!fields["user"].isString() || !fields["password"].isString())) {
        reason = "\"user\" and \"password\" must be strings";
        ok = false;
    }
    if (ok) {
        login.user = fields["user"].asString();
        // Copied straight from jsoncpp's own bytes; asString would leave a plain copy of the
        // password that nobody wipes.
        login.password = SecretString(StringBytes(fields["password"]));
    }
    // Needed after a failure as well, since a refused body may still have left a password in
    // `root`.
    WipeStrings(root);
    return ok;
}

std::string SessionCookie(const std::vector<std::string>& cookieHeaders) {
    return CookieValue(cookieHeaders, kSessionCookie);
}

// The first cookie of that name decides, across all the headers. If its value is not usable the
// answer is empty, and later ones of the same name are not tried.
std::string CookieValue(const std::vector<std::string>& cookieHeaders, const char* name) {
    for (const std::string& header : cookieHeaders) {
        size_t start = 0;
        while (start <= header.size()) {
            size_t end = header.find(';', start);
            if (end == std::string::npos) end = header.size();
            const std::string pair = header.substr(start, end - start);
            start = end + 1;
            const size_t equals = pair.find('=');
            if (equals == std::string::npos || Trim(pair.substr(0, equals)) != name) {
                continue;
            }
            // Cut at the first "=", so a value may itself contain one.
            const std::string value = Trim(pair.substr(equals + 1));
            return IsCookieValue(value) ? value : std::string();
        }
    }
    return std::string();
}

bool IsCookieValue(const std::string& value) {
    if (value.empty()) return false;
    for (const char c : value) {
        // Spaces and control characters fall below 0x21. Bytes past 0x7F are caught whether char
        // is signed, when they are negative, or unsigned.
        if (c < 0x21 || c > 0x7E || c == '"' || c == ',' || c == ';' || c == '\\') {
            return false;
        }
    }
    return true;
}

Json::Value RefusalBody(const Refusal& refusal, const std::string& reason) {
    Json::Value body;
    body["code"] = refusal.code;
    body["data"]["message"] = refusal.message;
    // The key is left out rather than sent empty.
    if (!reason.empty()) body["data"]["reason"] = reason;
    return body;
}

namespace {

// The last element of a comma-separated list.
std::string LastOf(const std::string& list) {
    const size_t comma = list.rfind(',');
    return Trim(comma == std::string::npos ? list : list.substr(comma + 1));
}

// The client's address in a proxy's word: IPv4, perhaps with a port
// ("192.0.2.1:4711"), or IPv6, perhaps in brackets with one
// ("[2001:db8::1]:4711"), written as inet_ntop(3) writes it.
std::string AddressOf(std::string text) {
    in_addr ipv4{};
    in6_addr ipv6{};
    char written[INET6_ADDRSTRLEN];
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // In "[2001:db8::1]:4711" the bracket closes at 12, so 11 characters from 1 are kept.
        // Without a closing bracket the text becomes empty and fails both tests below.
        text = close == std::string::npos ? "" : text.substr(1, close - 1);
    } else if (text.find(':') == text.rfind(':')) {
        // Reached with no colon or exactly one. An IPv6 address has at least two, so a single
        // colon can only precede a port; with none the text stays whole.
        text = text.substr(0, text.find(':'));
    }
    if (inet_pton(AF_INET, text.c_str(), &ipv4) == 1) return text;
    // Writing the parsed address back gives each one a single spelling: "2001:DB8:0::1" becomes
    // "2001:db8::1".
    if (inet_pton(AF_INET6, text.c_str(), &ipv6) == 1 &&
        inet_ntop(AF_INET6, &ipv6, written, sizeof written) != nullptr) {
        return written;
    }
    return "";
}

}  // namespace

// A blank or absent header leaves its part of the result as it was made, so the caller can tell a
// silent proxy from one whose word was unusable.
Forwarded ReadForwarded(const std::string& forwardedFor, const std::string& forwardedProto) {
    Forwarded said;
    if (!Trim(forwardedFor).empty()) {
        // A word that names no address does not make the proxy the client.
        said.address = AddressOf(LastOf(forwardedFor));
        if (said.address.empty()) said.address = kUnknownClient;
    }
    if (!Trim(forwardedProto).empty()) {
        // Kept apart from `https`, since false there could otherwise mean either plain HTTP or
        // nothing said.
        said.protoKnown = true;
        said.https = LastOf(forwardedProto) == "https";
    }
    return said;
}

}  // namespace orva
