// A scripted request and a recording response, standing in for the host
// framework's objects.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>
#include <json/writer.h>
#include <orva/webapi.h>

namespace doubles {

// One-line JSON text of `value`, for messages and call records.
inline std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

class FakeRequest : public ORVA::APIRequest {
public:
    std::string user = "alice";
    std::string session = "sid-alice-1";
    std::string method = "list";
    Json::Value params = Json::Value(Json::objectValue);
    // GetParam throws std::runtime_error, as an allocation failure would.
    bool throwFromGetParam = false;
    // Every call the module made on this object, in order.
    mutable std::vector<std::string> calls;

    std::string GetLoginUserName() const override {
        calls.push_back("GetLoginUserName");
        return user;
    }
    std::string GetAPIMethod() const override {
        calls.push_back("GetAPIMethod");
        return method;
    }
    std::string GetSessionID() const override {
        calls.push_back("GetSessionID");
        return session;
    }
    Json::Value GetParam(const std::string& name,
                         const Json::Value& fallback) const override {
        calls.push_back("GetParam(" + name + ", " + Compact(fallback) + ")");
        if (throwFromGetParam) throw std::runtime_error("out of memory");
        return params.isMember(name) ? params[name] : fallback;
    }
    // The framework's rule for a required string without validator.
    ORVA::APIParameter<std::string> GetAndCheckString(
        const std::string& name, PARAM_NECESSITY necessity,
        StringValidator validator) const override {
        calls.push_back("GetAndCheckString(" + name + ", " +
                        std::to_string(necessity) + ", " +
                        (validator == nullptr ? "null" : "validator") + ")");
        if (!params.isMember(name)) return {false, true, ""};
        if (!params[name].isString()) return {true, true, ""};
        return {true, false, params[name].asString()};
    }
};

class FakeResponse : public ORVA::APIResponse {
public:
    std::vector<std::pair<int, Json::Value>> outcomes;

    void SetError(int code, const Json::Value& data) override {
        outcomes.emplace_back(code, data);
    }
};

}  // namespace doubles
