// The front's reading of a request, as a client sends it: Beast's parser
// with the bounds the front sets, then every reader of server/front_request.h
// on what it parsed. A client reaches all of this before any login.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/json.h"
#include "common/utf8.h"
#include "server/front_request.h"
#include "server/refusals.h"

namespace http = boost::beast::http;

namespace {

// The front's own bounds (server/front.cpp).
constexpr std::uint32_t kMaxHead = 16 * 1024;
constexpr std::uint64_t kMaxBody = 64 * 1024;

void Check(bool holds) {
    if (!holds) std::abort();
}

// A refusal's body goes out as it is: it must be a JSON text any client
// reads.
void Refuse(const std::string& reason) {
    Check(!reason.empty());
    const std::string body = orva::CompactJson(orva::RefusalBody(orva::kMalformedRequest, reason));
    Check(orva::IsValidUtf8(body));
}

void CheckCall(const orva::ClientApiCall& call) {
    Check(!call.api.empty() && !call.method.empty() && call.params.isObject());
    Check(orva::IsValidUtf8(call.api) && orva::IsValidUtf8(call.method));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHead);
    parser.body_limit(kMaxBody);
    parser.eager(true);
    boost::beast::error_code error;
    std::size_t used = 0;
    while (!parser.is_done()) {
        const std::size_t taken = parser.put(boost::asio::buffer(data + used, size - used), error);
        used += taken;
        if (error || taken == 0) break;
    }
    // The client closed its side: what it sent is all there is.
    if (error == http::error::need_more) {
        error = {};
        parser.put_eof(error);
    }
    if (error || !parser.is_done()) return 0;
    const http::request<http::string_body>& request = parser.get();

    std::string reason;
    orva::ClientApiCall call;
    if (orva::ParseApiBody(request.body(), call, reason)) {
        CheckCall(call);
    } else {
        Refuse(reason);
    }

    const std::string target(request.target());
    const std::size_t question = target.find('?');
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    std::multimap<std::string, std::string> form;
    reason.clear();
    if (orva::ParseQuery(query, form, reason)) {
        orva::ClientApiCall fromForm;
        if (orva::ParseApiForm(form, fromForm, reason)) {
            CheckCall(fromForm);
        } else {
            Refuse(reason);
        }
    } else {
        Refuse(reason);
    }

    orva::ClientLogin login;
    reason.clear();
    if (orva::ParseLoginBody(request.body(), login, reason)) {
        Check(orva::IsValidUtf8(login.user) && orva::IsValidUtf8(login.password));
    } else {
        Refuse(reason);
    }

    std::vector<std::string> cookies;
    for (const auto& field : request) {
        if (field.name() == http::field::cookie) cookies.emplace_back(field.value());
    }
    // A session id that is not a cookie value could not have been set by
    // this server, and must not be passed on as one.
    const std::string session = orva::SessionCookie(cookies);
    Check(session.empty() || orva::IsCookieValue(session));
    // And a value the server may set is read back as it was set.
    for (const std::string& value : cookies) {
        if (orva::IsCookieValue(value)) {
            Check(orva::SessionCookie({std::string(orva::kSessionCookie) + "=" + value}) == value);
        }
    }
    return 0;
}
