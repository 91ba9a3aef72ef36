// The few parts of an answer the front words itself, wherever it makes
// one: the Date, the cookies of a login, the headers every answer of the
// page carries, and a refusal sent in one write to a client that is let
// go unread.
#pragma once

#include <string>

#include "server/refusals.h"

namespace orva {

// The web application loads its own script, style and pictures, and
// nothing from anywhere else; no inline script or style runs.
constexpr const char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Two years, as Mozilla's guidelines give it; no subdomains, which may be
// other servers.
constexpr char kStrictTransport[] = "max-age=63072000";

// The Date every answer carries (RFC 9110: an origin server with a clock
// sends it).
std::string DateNow();

// A whole answer in one send, before the connection is let go unread: to
// a client past max_connections, or one speaking plain HTTP to TLS.
void SendRefusal(int socket, const char* status, const Refusal& refusal, const std::string& reason);

// Sent with logins only, and kept for as long as it is valid.
std::string KnownBrowserCookieHeader(const std::string& value);
// The session's cookie; `clear`: one that tells the browser to drop it.
std::string SessionCookieHeader(const std::string& value, bool clear);

}  // namespace orva
