// The frame every web-API request of this module runs through: switch to the
// login user, let the handler class do its work, hand the outcome to the
// host. One object serves one request and is destroyed before the entry
// function returns.
#pragma once

#include <cstdint>

#include <json/value.h>

namespace ORVA {
class APIRequest;
class APIResponse;
}  // namespace ORVA

namespace Quillbay {

class FileWebAPI {
public:
    // Saves the process's file-creation mask (WfmLibUmask) for the request.
    FileWebAPI(ORVA::APIRequest* request, ORVA::APIResponse* response);
    // Restores the saved mask, also when an exception ends the request. Not
    // virtual: handlers are always destroyed through their own class.
    ~FileWebAPI();

    FileWebAPI(const FileWebAPI&) = delete;
    FileWebAPI& operator=(const FileWebAPI&) = delete;

    // Switches to the login user (without a session), runs Process() unless
    // that failed, and always hands the outcome to the response exactly once.
    // The identity is not switched back here.
    virtual void Run();
    virtual void Process() = 0;

    // The outcome is one (code, value) pair; the last of these calls before
    // OutputResponse() decides it. SetError(code) also clears the value;
    // SetResponse(data) also sets the code to 0. Data is copied, not taken,
    // except by the SetResponse that is handed a temporary: an answer the
    // handler has no more use for is taken whole, not copied.
    void SetError(int code);
    void SetError(int code, Json::Value& data);
    void SetResponse(Json::Value& data);
    void SetResponse(Json::Value&& data);
    int GetError();

    // Calls APIResponse::SetError with the stored code and value.
    void OutputResponse();

    int ParseErrnoToError(int errnum, const char* path, const char* action);
    // target["code"] := fileError, target["path"] := path. `path` must not be
    // null.
    void ParseFileError(const char* path, int fileError, Json::Value& target);
    // Stores `code` with the data [{"code": fileError, "path": path}].
    void SetFileError(int code, const char* path, int fileError);

protected:
    ORVA::APIRequest* Request() const { return request_; }

private:
    uint32_t savedMask_;
    int32_t errorCode_;
    Json::Value value_;
    ORVA::APIRequest* request_;
    ORVA::APIResponse* response_;
};

}  // namespace Quillbay
