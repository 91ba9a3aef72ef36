// How the front reads what a client sends: an API call in its two wire
// forms (a JSON body, or a GET form), a login body, and the session cookie;
// and how it words a refusal. Plain functions of the request's text, so that
// the rules are tested without a socket. Anything these refuse is answered
// by the front itself and never reaches the master.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "server/refusals.h"

namespace orva {

constexpr const char kSessionCookie[] = "orva_session";

// What a client asked for, as read from its request (the framework's
// ApiCall is what a worker runs; this one has no user or session yet).
struct ClientApiCall {
    std::string api;
    int version = 0;
    std::string method;
    Json::Value params{Json::objectValue};  // typed, as the client sent them
};

struct ClientLogin {
    std::string user;
    std::string password;
};

// Each parser returns false and sets `reason` (one phrase for the client,
// naming what is wrong but never repeating a value it was sent) for
// anything that is not the wire form.

// POST /api: one JSON object {"api": text, "version": integer,
// "method": text, "params": object (optional)} and no other key. Every
// text in it must be UTF-8.
bool ParseApiBody(std::string_view body, ClientApiCall& call, std::string& reason);

// The query of a request target ("a=1&b=x%2Fy"), its names and values
// percent-decoded ("+" is a space, as forms send it). False for an escape
// that is not "%" and two hex digits.
bool ParseQuery(const std::string& query, std::multimap<std::string, std::string>& form,
                std::string& reason);

// GET /api?api=..&version=..&method=..&<name>=..: "version" in decimal;
// every other query parameter becomes a string parameter. No name twice.
bool ParseApiForm(const std::multimap<std::string, std::string>& query, ClientApiCall& call,
                  std::string& reason);

// POST /api/login: {"user": text, "password": text} and no other key. The
// password comes in storage of its own (common/wipe.h), and every copy
// the parse made is wiped before it returns: what is left to wipe is the
// body, and the password once handed on.
bool ParseLoginBody(std::string_view body, ClientLogin& login, std::string& reason);

// The value of the first cookie `name` in the Cookie header lines. Empty
// when there is none, or when it holds a byte no cookie value may hold
// (such a value names no session, nor a known browser, anyway).
std::string CookieValue(const std::vector<std::string>& cookieHeaders, const char* name);
// CookieValue of orva_session.
std::string SessionCookie(const std::vector<std::string>& cookieHeaders);

// Whether `value` may stand as a cookie's value in a Set-Cookie header as
// it is: not empty, and only RFC 6265's cookie-octets (visible ASCII but
// '"', ',', ';' and the backslash).
bool IsCookieValue(const std::string& value);

// What a reverse proxy says of the client it forwards: X-Forwarded-For's
// last address (the one the proxy itself saw; those before it are the
// client's word) and X-Forwarded-Proto's last value, each header's lines
// joined with commas. RFC 7239's Forwarded is not read: a proxy that sets
// only X-Forwarded-For passes a client's own Forwarded on untouched, so
// believing it would let any client name its address. Believed only from
// a trusted proxy. `address`: the last one, IPv4 or IPv6; kUnknownClient
// when that is no address (the proxy's own address would have stood for
// every client it forwards, and a proxy's address may be one that
// metrics_addresses lists); empty when none was given.
inline constexpr const char* kUnknownClient = "unknown";
struct Forwarded {
    std::string address;
    bool protoKnown = false;
    bool https = false;
};
Forwarded ReadForwarded(const std::string& forwardedFor, const std::string& forwardedProto);

// {"code": N, "data": {"message": ...}}, with "reason" in data when one
// is given.
Json::Value RefusalBody(const Refusal& refusal, const std::string& reason = "");

}  // namespace orva
