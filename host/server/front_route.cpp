#include "server/front_route.h"

#include <strings.h>

#include <map>

#include "common/percent.h"
#include "common/wipe.h"
#include "config/config.h"
#include "server/download_headers.h"
#include "server/front_request.h"
#include "server/known_browser.h"

namespace orva {

namespace {

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Routed Refuse(const Refusal& refusal, std::string reason = "") {
    Routed routed;
    routed.refused = Refused{refusal, std::move(reason), false};
    return routed;
}

}  // namespace

const std::string* RequestHead::Find(std::string_view name) const {
    for (const auto& [field, value] : fields) {
        if (SameName(field, name)) return &value;
    }
    return nullptr;
}

std::string RequestHead::Joined(std::string_view name) const {
    std::string joined;
    for (const auto& [field, value] : fields) {
        if (!SameName(field, name)) continue;
        if (!joined.empty()) joined += ", ";
        joined += value;
    }
    return joined;
}

std::vector<std::string> RequestHead::All(std::string_view name) const {
    std::vector<std::string> all;
    for (const auto& [field, value] : fields) {
        if (SameName(field, name)) all.push_back(value);
    }
    return all;
}

RequestHead HeadOf(std::string method, std::string target) {
    RequestHead head;
    head.method = std::move(method);
    head.target = std::move(target);
    const size_t question = head.target.find('?');
    head.path = head.target.substr(0, question);
    head.query = question == std::string::npos ? "" : head.target.substr(question + 1);
    return head;
}

RequestClient ClientOf(const RequestHead& head, const std::string& peer, bool tls,
                       bool trustedPeer) {
    RequestClient client{peer, tls};
    if (!trustedPeer) return client;
    // Every line of a header, joined as one list: a proxy that adds its
    // own line after the client's means its line, the last one.
    const Forwarded said =
        ReadForwarded(head.Joined("X-Forwarded-For"), head.Joined("X-Forwarded-Proto"));
    if (!said.address.empty()) client.address = said.address;
    if (!tls && said.protoKnown) client.secure = said.https;
    return client;
}

std::optional<Refused> Screen(const RequestHead& head, bool secure) {
    // The bounds, counted as the client sent them: "METHOD target
    // HTTP/1.1" and each "Name: value" without their CRLFs.
    const size_t requestLine = head.method.size() + 1 + head.target.size() + 9;
    if (requestLine > kMaxLine) return Refused{kTooLarge, "", true};
    size_t total = requestLine;
    for (const auto& [name, value] : head.fields) {
        const size_t line = name.size() + 2 + value.size();
        if (line > kMaxLine) return Refused{kMalformedRequest, "a header line is too long", true};
        total += line;
    }
    if (total > kMaxHead) {
        return Refused{kMalformedRequest, "the request's head is too large", true};
    }
    // Only "chunked" is a transfer coding the front reads; with any other a
    // body's length cannot be told, and guessing it is how requests are
    // smuggled past a proxy.
    const std::string* coding = head.Find("Transfer-Encoding");
    if (coding != nullptr && !SameName(*coding, "chunked")) {
        return Refused{kMalformedRequest, "the transfer coding is not chunked", true};
    }
    const bool post = head.method == "POST";
    // A browser sends a cross-site request with the user's cookie; none is
    // served. A page of another site may post a form (text/plain, no
    // preflight) or be told by a mail to fetch; it cannot set the
    // Content-Type to JSON without asking first, nor hide where it came
    // from. The page itself may still be opened from a link.
    if (post || head.path.rfind("/api", 0) == 0) {
        const std::string* site = head.Find("Sec-Fetch-Site");
        const std::string* origin = head.Find("Origin");
        const std::string* host = head.Find("Host");
        const std::string own = (secure ? "https://" : "http://") + (host ? *host : std::string());
        if ((site != nullptr && SameName(*site, "cross-site")) ||
            (origin != nullptr && *origin != own)) {
            return Refused{kCrossSite, "", false};
        }
    }
    if (post) {
        const std::string* type = head.Find("Content-Type");
        std::string media = type == nullptr ? "" : *type;
        media = media.substr(0, media.find(';'));
        while (!media.empty() && media.back() == ' ') media.pop_back();
        if (!SameName(media, "application/json")) {
            return Refused{kMalformedRequest, "a POST must carry application/json", false};
        }
    }
    return std::nullopt;
}

Routed Route(const RequestHead& head, std::string_view body, const WebFiles& files,
             const std::string& client) {
    const bool post = head.method == "POST";
    const bool get = head.method == "GET";
    const bool headOnly = head.method == "HEAD";
    const std::string& path = head.path;
    const std::vector<std::string> cookies = head.All("Cookie");
    Routed routed;
    if (get || headOnly) {
        if (const WebFile* file = files.Find(path)) {
            routed.kind = Routed::Kind::WebFile;
            routed.file = file;
            const std::string* known = head.Find("If-None-Match");
            routed.notModified = known != nullptr && EntityTagListed(*known, file->etag);
            routed.headOnly = headOnly;
            return routed;
        }
    }
    if ((get || headOnly) && path == "/api/download") {
        std::multimap<std::string, std::string> form;
        DownloadForm asked;
        std::string reason;
        if (!ParseQuery(head.query, form, reason) || !ParseDownloadForm(form, asked, reason)) {
            return Refuse(kMalformedRequest, reason);
        }
        const auto field = [&head](const char* name) {
            const std::string* found = head.Find(name);
            return found == nullptr ? std::string() : *found;
        };
        routed.kind = Routed::Kind::Download;
        routed.download = DownloadAsk{headOnly, asked.path, field("Range"), field("If-Range"),
                                      field("If-None-Match")};
        Job& job = routed.job;
        job.session = SessionCookie(cookies);
        job.client = client;
        job.api = "ORVA.Files";
        job.version = 1;
        job.method = "download";
        // Any bytes a name may hold, through the job's JSON text.
        job.params["epath"] = PercentEncoded(asked.path, true);
        job.params["inline"] = asked.inlineAsked ? "1" : "0";
        job.viaGet = true;
        return routed;
    }
    if (get && path == "/metrics") {
        // Who may read them is the worker's to say: the session is checked
        // where every session is, and the client against the setting there.
        routed.kind = Routed::Kind::Metrics;
        routed.job.session = SessionCookie(cookies);
        routed.job.client = client;
        routed.job.viaGet = true;
        routed.job.metrics = true;
        return routed;
    }
    if (post && path == "/api/logout") {
        routed.kind = Routed::Kind::Logout;
        routed.logout.session = SessionCookie(cookies);
        return routed;
    }
    const bool noBody =
        post && head.Find("Content-Length") == nullptr && head.Find("Transfer-Encoding") == nullptr;
    if (noBody && (path == "/api" || path == "/api/login")) {
        return Refuse(kMalformedRequest, "the request has no body");
    }
    if (post && path == "/api/login") {
        ClientLogin login;
        std::string reason;
        if (!ParseLoginBody(body, login, reason)) return Refuse(kMalformedRequest, reason);
        // No user may have a longer name; the master is not asked (its
        // throttle would have to remember the name).
        if (login.user.size() > kMaxNameBytes) {
            Wipe(login.password);
            return Refuse(kMalformedRequest, "the user name is too long");
        }
        routed.kind = Routed::Kind::Login;
        routed.login.user = std::move(login.user);
        routed.login.password = std::move(login.password);
        routed.login.client = client;
        routed.login.knownBrowser = CookieValue(cookies, KnownBrowsers::kCookie);
        return routed;
    }
    if ((post || get) && path == "/api") {
        ClientApiCall call;
        std::string reason;
        std::multimap<std::string, std::string> form;
        const bool parsed =
            post ? ParseApiBody(body, call, reason)
                 : ParseQuery(head.query, form, reason) && ParseApiForm(form, call, reason);
        if (!parsed) return Refuse(kMalformedRequest, reason);
        routed.kind = Routed::Kind::Job;
        Job& job = routed.job;
        job.session = SessionCookie(cookies);
        job.client = client;
        job.api = std::move(call.api);
        job.version = call.version;
        job.method = std::move(call.method);
        job.params = std::move(call.params);
        job.viaGet = !post;
        return routed;
    }
    // A browser asks for what the page never links (/favicon.ico, a
    // bookmark to an old file): not there, which is no fault of the request.
    const bool route = path == "/api" || path == "/api/login" || path == "/api/logout" ||
                       path == "/api/download" || path == "/metrics";
    if ((get || headOnly) && !route) {
        routed.kind = Routed::Kind::NotFound;
        routed.headOnly = headOnly;
        return routed;
    }
    return Refuse(kMalformedRequest, "no such route or method");
}

}  // namespace orva
