// What the front makes of a request once its head is read: the head as
// one structure (read once from the parser), the screening every request
// passes (its bounds, its transfer coding, its site, a POST's type), and
// the route it takes: a refusal, a web file, an API job, a download, a
// login, a logout or the metrics. Plain functions of the request's text, as the
// parsers of front_request.h are, so that the rules are tested without a
// socket; the connection only carries out what they decide.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/protocol.h"
#include "server/refusals.h"
#include "server/web_files.h"

namespace orva {

// What one request may make the front hold: the request line 8 KiB, a
// header line 8 KiB, the request line and the headers together 16 KiB, a
// body 64 KiB (the parser's bound).
constexpr size_t kMaxLine = 8 * 1024;
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 64 * 1024;

// A request's head as the client sent it.
struct RequestHead {
    std::string method;                                       // "GET", "POST", ...
    std::string target;                                       // as sent, the query included
    std::string path;                                         // the target up to '?'
    std::string query;                                        // after '?', or empty
    std::vector<std::pair<std::string, std::string>> fields;  // name and value, in order
    bool keepAlive = true;

    // The value of the first field `name` (in any case); null when none.
    const std::string* Find(std::string_view name) const;
    // Every line of field `name`, joined with ", ".
    std::string Joined(std::string_view name) const;
    // Each line of field `name`.
    std::vector<std::string> All(std::string_view name) const;
};

// "GET /a?b HTTP/1.1" split into the head's method, target, path and query.
RequestHead HeadOf(std::string method, std::string target);

// Who sent the request: the peer, or the client a trusted proxy names
// (X-Forwarded-For, front_request.h's ReadForwarded); and whether it came
// over TLS, here or before the proxy.
struct RequestClient {
    std::string address;
    bool secure = false;
};
RequestClient ClientOf(const RequestHead& head, const std::string& peer, bool tls,
                       bool trustedPeer);

// A refusal the front answers itself; `close`: the connection ends after it
// (what is left of the request cannot be read as one).
struct Refused {
    Refusal refusal;
    std::string reason;
    bool close = false;
};

// Why a request is refused before it is routed, or nothing. `secure`: as
// ClientOf says, for the site's own origin.
std::optional<Refused> Screen(const RequestHead& head, bool secure);

// What a download asks besides the job: the path (for the access line)
// and the headers of caching and ranges.
struct DownloadAsk {
    bool head = false;
    std::string path;
    std::string range;
    std::string ifRange;
    std::string ifNoneMatch;
};

struct Routed {
    enum class Kind { Refused, WebFile, NotFound, Job, Download, Login, Logout, Metrics };
    Kind kind = Kind::Refused;
    std::optional<Refused> refused;  // Refused
    const WebFile* file = nullptr;   // WebFile
    bool notModified = false;        // WebFile: the client has it (304)
    bool headOnly = false;           // WebFile, NotFound: a HEAD
    Job job;                         // Job, Download, Metrics (its front's families not yet in)
    DownloadAsk download;            // Download
    Login login;                     // Login: its password is wiped by whoever uses it
    Logout logout;                   // Logout
};

// Where a screened request goes. `client` is ClientOf's address, for the
// job or login. The body is read, not kept: a login's password is in
// `login` alone, and the caller wipes the body.
Routed Route(const RequestHead& head, std::string_view body, const WebFiles& files,
             const std::string& client);

}  // namespace orva
