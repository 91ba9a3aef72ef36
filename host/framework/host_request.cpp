/*
 * Answers a module's questions about one request from values fixed at construction, and collects
 * its reply. A parameter is found only when the params are a JSON object that has the name. Each
 * setter of the response marks it set, which is how an answer with code 0 differs from no answer.
 */
#include "framework/host_request.h"

#include <utility>

namespace orva {

HostRequest::HostRequest(std::string method, Json::Value params, RequestContext context)
    : method_(std::move(method)), params_(std::move(params)), context_(std::move(context)) {}

std::string HostRequest::GetLoginUserName() const { return context_.user; }

std::string HostRequest::GetAPIMethod() const { return method_; }

std::string HostRequest::GetSessionID() const { return context_.session; }

Json::Value HostRequest::GetParam(const std::string& name, const Json::Value& fallback) const {
    if (!params_.isObject() || !params_.isMember(name)) return fallback;
    return params_[name];
}

ORVA::APIParameter<std::string> HostRequest::GetAndCheckString(const std::string& name,
                                                               PARAM_NECESSITY necessity,
                                                               StringValidator validator) const {
    const bool set = params_.isObject() && params_.isMember(name);
    // The second field says the parameter is to be refused: absent but optional gives {false,
    // false, ""}, a number where text belongs {true, true, ""}.
    if (!set) return {false, necessity == REQUIRED, std::string()};
    const Json::Value& value = params_[name];
    if (!value.isString()) return {true, true, std::string()};
    std::string text = value.asString();
    const bool accepted = validator == nullptr || validator(text);
    // Text the validator turned down is still handed back, flagged as refused.
    return {true, !accepted, std::move(text)};
}

void HostResponse::SetError(int code, const Json::Value& data) {
    set_ = true;
    code_ = code;
    data_ = data;
}

void HostResponse::SetAnswer(Json::Value data) {
    set_ = true;
    code_ = 0;
    data_ = std::move(data);
}

void HostResponse::SetDownload(Download download) {
    set_ = true;
    code_ = 0;
    data_ = Json::Value();
    download_ = std::move(download);
}

}  // namespace orva
