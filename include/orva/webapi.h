// The web-API framework as a module sees it: one request object and one
// response object per request, the checked parameter the checks read, and
// the path splitter. The host owns both objects; a module only borrows them
// for the length of one call.
#pragma once

#include <string>
#include <utility>

#include <json/value.h>

namespace ORVA {

// Outcome of fetching one parameter through APIRequest::GetAndCheckString.
// IsSet(): the request carries the parameter at all.
// IsInvalid(): the parameter failed the check (absent when required, wrong
// JSON type, or refused by the validator).
template <typename T>
class APIParameter {
public:
    APIParameter() = default;
    APIParameter(bool set, bool invalid, T value)
        : set_(set), invalid_(invalid), value_(std::move(value)) {}

    bool IsSet() const { return set_; }
    bool IsInvalid() const { return invalid_; }
    const T& Get() const { return value_; }

private:
    bool set_ = false;
    bool invalid_ = true;
    T value_{};
};

class APIRequest {
public:
    // REQUIRED: an absent parameter is invalid.
    enum PARAM_NECESSITY { REQUIRED = 0 };

    // Returns true when the string is acceptable.
    using StringValidator = bool (*)(const std::string&);

    virtual ~APIRequest() = default;

    // The user the host authenticated for this request.
    virtual std::string GetLoginUserName() const = 0;
    virtual std::string GetAPIMethod() const = 0;
    // The session the request arrived on; the identity switch and the
    // privilege check accept only this session together with the login user.
    virtual std::string GetSessionID() const = 0;

    // The named parameter as the client sent it, or `fallback` when absent.
    virtual Json::Value GetParam(const std::string& name,
                                 const Json::Value& fallback) const = 0;

    // The named parameter checked to be a JSON string and, when `validator`
    // is not null, accepted by it.
    virtual APIParameter<std::string> GetAndCheckString(
        const std::string& name, PARAM_NECESSITY necessity,
        StringValidator validator) const = 0;
};

class APIResponse {
public:
    virtual ~APIResponse() = default;

    // Sets the request's outcome. Code 0 is success with `data` as the
    // result; any other code is a failure with `data` as its error data.
    virtual void SetError(int code, const Json::Value& data) = 0;
};

class WebAPIUtil {
public:
    // Splits `text` at each occurrence of `separator` into a JSON array of
    // strings, in order; a leading separator starts no piece, so for a path
    // "/a/b" element 0 is "a". With `keepEmpty` false, empty pieces are
    // dropped: "/a//b/" gives ["a", "b"] and "/" gives []. With it true they
    // are kept: "/a//b/" gives ["a", "", "b", ""].
    static Json::Value ParseToArray(const char* text, const char* separator,
                                    bool keepEmpty);
};

}  // namespace ORVA
