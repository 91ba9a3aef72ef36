// The host's request and response objects, handed to a module for one
// request.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <json/value.h>
#include <orva/webapi.h>

#include "context/process_context.h"
#include "framework/download.h"

namespace orva {

class HostRequest : public ORVA::APIRequest {
public:
    // `params` is a JSON object of the request's parameters as the client
    // typed them.
    HostRequest(std::string method, Json::Value params, RequestContext context);

    std::string GetLoginUserName() const override;
    std::string GetAPIMethod() const override;
    std::string GetSessionID() const override;
    Json::Value GetParam(const std::string& name, const Json::Value& fallback) const override;
    ORVA::APIParameter<std::string> GetAndCheckString(const std::string& name,
                                                      PARAM_NECESSITY necessity,
                                                      StringValidator validator) const override;

private:
    std::string method_;
    Json::Value params_;
    RequestContext context_;
};

// Keeps the last outcome a module set.
class HostResponse : public ORVA::APIResponse {
public:
    void SetError(int code, const Json::Value& data) override;
    // The host's own modules hand their answer (code 0) over without a
    // copy: a page of a list holds thousands of values.
    void SetAnswer(Json::Value data);
    // The host's own modules answer a download with an open file; it
    // counts as the answer with code 0.
    void SetDownload(Download download);
    bool HasDownload() const { return download_.file.valid(); }
    Download TakeDownload() { return std::move(download_); }
    // For the daemon, which knows no module's codes: the HTTP status an
    // answer goes out with (0: the daemon's own choice), and what the
    // access line names besides the method (name and value, as bytes).
    void SetHttpStatus(unsigned status) { httpStatus_ = status; }
    unsigned httpStatus() const { return httpStatus_; }
    void AddLogDetail(std::string name, std::string value) {
        logDetail_.emplace_back(std::move(name), std::move(value));
    }
    const std::vector<std::pair<std::string, std::string>>& logDetail() const { return logDetail_; }

    bool IsSet() const { return set_; }
    int code() const { return code_; }
    const Json::Value& data() const { return data_; }
    // Hands the data over without a copy; a list answer holds thousands of
    // values. Null after.
    Json::Value TakeData() { return std::move(data_); }

private:
    bool set_ = false;
    int code_ = 0;
    Json::Value data_;
    Download download_;
    unsigned httpStatus_ = 0;
    std::vector<std::pair<std::string, std::string>> logDetail_;
};

}  // namespace orva
