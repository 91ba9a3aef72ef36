// A web-API module for the daemon tests: API "Test.Hang", version 1,
// method "sleep" {"seconds": N} sleeps N seconds and answers
// {"slept": N}. While it sleeps the worker's name (comm) is "orva-hang", so
// that a test can tell from /proc which worker holds the job, and kill it
// or watch the master replace it.
#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

#include <json/value.h>
#include <orva/webapi.h>
#include <orva/webapi_table.h>

namespace {

constexpr char kApi[] = "Test.Hang";

void Sleep(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    const Json::Value seconds = request->GetParam("seconds", Json::Value());
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    prctl(PR_SET_NAME, "orva-hang");
    struct timespec left = {static_cast<time_t>(seconds.asInt()), 0};
    // A signal (the master's SIGTERM, say) must not cut the job short: the
    // tests count on it taking its time.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    prctl(PR_SET_NAME, name);
    Json::Value data;
    data["slept"] = seconds;
    response->SetError(0, data);
}

bool CheckSeconds(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    const Json::Value seconds = request->GetParam("seconds", Json::Value());
    if (seconds.isInt() && seconds.asInt() >= 0) return true;
    Json::Value data;
    data["name"] = "seconds";
    response->SetError(120, data);
    return false;
}

}  // namespace

extern "C" {

const APITableEntry* GetAPITable() {
    static const APITableEntry rows[] = {
        {kApi, 1, "sleep", Sleep},
        {nullptr, 0, nullptr, nullptr},
    };
    return rows;
}

const APICheckTableEntry* GetAPICheckTable() {
    static const APICheckTableEntry rows[] = {
        {kApi, 1, "sleep", CheckSeconds, 0, 0},
        {nullptr, 0, nullptr, nullptr, 0, 0},
    };
    return rows;
}

}  // extern "C"
