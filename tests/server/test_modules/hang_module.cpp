// A web-API module for the daemon tests: API "Test.Hang", version 1,
// method "sleep" {"seconds": N} sleeps N seconds and answers
// {"slept": N}. While it sleeps the worker's name (comm) is "orva-hang", so
// that a test can tell from /proc which worker holds the job, and kill it
// or watch the master replace it. Method "fill" {"bytes": N, "seed": S}
// answers {"text": T}: N lower-case letters drawn from S by the generator
// below, which a test repeats to compare an answer of many megabytes byte
// for byte.
#include <sys/prctl.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include <json/value.h>
#include <orva/webapi.h>
#include <orva/webapi_table.h>

#include "fill_text.h"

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

// Well below the 64 MiB that the worker's channel to the front carries at
// most, so that a test of a large answer does not test that bound instead.
constexpr int kMaxFill = 48 * 1024 * 1024;

void Fill(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    const Json::Value bytes = request->GetParam("bytes", Json::Value());
    const Json::Value seed = request->GetParam("seed", Json::Value());
    Json::Value data;
    data["text"] = FillText(seed.asUInt64(), static_cast<size_t>(bytes.asInt()));
    response->SetError(0, data);
}

bool CheckFill(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    const Json::Value bytes = request->GetParam("bytes", Json::Value());
    const Json::Value seed = request->GetParam("seed", Json::Value());
    const char* wrong = nullptr;
    if (!bytes.isInt() || bytes.asInt() < 0 || bytes.asInt() > kMaxFill) {
        wrong = "bytes";
    } else if (!seed.isIntegral() || seed.isBool() || (seed.isInt64() && seed.asInt64() < 0)) {
        wrong = "seed";
    }
    if (wrong == nullptr) return true;
    Json::Value data;
    data["name"] = wrong;
    response->SetError(120, data);
    return false;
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
        {kApi, 1, "fill", Fill},
        {nullptr, 0, nullptr, nullptr},
    };
    return rows;
}

const APICheckTableEntry* GetAPICheckTable() {
    static const APICheckTableEntry rows[] = {
        {kApi, 1, "sleep", CheckSeconds, 0, 0},
        {kApi, 1, "fill", CheckFill, 0, 0},
        {nullptr, 0, nullptr, nullptr, 0, 0},
    };
    return rows;
}

}  // extern "C"
