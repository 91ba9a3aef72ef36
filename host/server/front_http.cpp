/*
 * Formats the Date and Set-Cookie values as plain strings for callers to place in their own
 * answers, and writes one complete refusal straight to a socket; no state is kept between calls.
 */
#include "server/front_http.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <ctime>

#include "common/json.h"
#include "server/download_headers.h"
#include "server/front_request.h"
#include "server/known_browser.h"

namespace orva {

std::string DateNow() { return HttpDate(static_cast<int64_t>(::time(nullptr))); }

void SendRefusal(int socket, const char* status, const Refusal& refusal,
                 const std::string& reason) {
    const std::string body = CompactJson(RefusalBody(refusal, reason));
    // Content-Length counts the bytes of the finished body, so the body is made first. The send
    // below neither blocks nor raises SIGPIPE.
    const std::string text = std::string("HTTP/1.1 ") + status + "\r\nDate: " + DateNow() +
                             "\r\nContent-Type: application/json\r\n"
                             "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
                             "Connection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(socket, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string KnownBrowserCookieHeader(const std::string& value) {
    return std::string(KnownBrowsers::kCookie) + "=" + value +
           "; HttpOnly; SameSite=Strict; Path=/api/login; Max-Age=" +
           std::to_string(std::chrono::seconds(KnownBrowsers::kLifetime).count());
}

std::string SessionCookieHeader(const std::string& value, bool clear) {
    std::string header =
        std::string(kSessionCookie) + "=" + value + "; HttpOnly; SameSite=Strict; Path=/";
    // The browser drops a cookie only when name and Path match those it was set with, so both
    // forms share the header above.
    if (clear) header += "; Max-Age=0";
    return header;
}

}  // namespace orva
