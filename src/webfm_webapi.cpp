/*
 * Carries one request from identity switch to answer. The constructor swaps the file-creation mask
 * and the destructor puts it back; in between, Run takes on the login user, calls Process and
 * sends the outcome. The setters only store a code and a value, so the last one called before
 * OutputResponse decides what the client gets.
 */
#include <quillbay/webfm_webapi.h>

#include <syslog.h>

#include <string>
#include <utility>

#include <orva/webapi.h>
#include <orva/wfm.h>
#include <quillbay/source_file.h>

namespace Quillbay {

namespace {
constexpr const char* kSourceFile = SourceFileName(__FILE__);
}  // namespace

FileWebAPI::FileWebAPI(ORVA::APIRequest* request, ORVA::APIResponse* response)
    : savedMask_(0),
      errorCode_(0),
      value_(Json::nullValue),
      request_(request),
      response_(response) {
    savedMask_ = WfmLibUmask();
}

FileWebAPI::~FileWebAPI() { WfmLibRestoreUmask(savedMask_); }

void FileWebAPI::Run() {
    const std::string user = request_->GetLoginUserName();
    if (WfmLibUGIDSet(nullptr, user.c_str()) < 0) {
        SetError(WfmLibGetErr());
        syslog(LOG_ERR, "%s:%d Failed to set UGID, %m", kSourceFile, __LINE__);
        OutputResponse();
        return;
    }
    // Reached only under the user's identity; a failed switch answers with the host's error
    // instead.
    Process();
    OutputResponse();
}

void FileWebAPI::SetError(int code) {
    errorCode_ = code;
    value_ = Json::Value(Json::nullValue);
}

void FileWebAPI::SetError(int code, Json::Value& data) {
    value_ = data;
    errorCode_ = code;
}

void FileWebAPI::SetResponse(Json::Value& data) {
    value_ = data;
    errorCode_ = 0;
}

void FileWebAPI::SetResponse(Json::Value&& data) {
    value_ = std::move(data);
    errorCode_ = 0;
}

int FileWebAPI::GetError() { return errorCode_; }

// Success leaves by the same call, with code 0 and the result as its value.
void FileWebAPI::OutputResponse() { response_->SetError(errorCode_, value_); }

int FileWebAPI::ParseErrnoToError(int errnum, const char* path,
                                  const char* action) {
    return WfmParseErrnoToError(errnum, path, action);
}

void FileWebAPI::ParseFileError(const char* path, int fileError,
                                Json::Value& target) {
    target["code"] = fileError;
    target["path"] = path;
}

void FileWebAPI::SetFileError(int code, const char* path, int fileError) {
    // The value becomes an array of one object, such as [{"code": 5, "path": "/a"}], beside the
    // overall code.
    Json::Value errors(Json::arrayValue);
    Json::Value error(Json::nullValue);
    ParseFileError(path, fileError, error);
    errors.append(error);
    SetError(code, errors);
}

}  // namespace Quillbay
