// `orva call`: one request through the loader, the check table and the
// method table, in this process, as a configured user on a fresh session:
// the worker's part of the daemon without HTTP.
#include <syslog.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/json.h>

#include "cli/commands.h"
#include "common/fd_io.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/config.h"
#include "framework/host_start.h"
#include "framework/module_loader.h"
#include "framework/request_runner.h"
#include "identity/system_accounts.h"

namespace orva::cli {

namespace {

constexpr size_t kSessionBytes = 16;

bool ParseVersion(const std::string& text, int& version) {
    long long number = 0;
    if (!ParseInteger(text, number) || number < INT_MIN || number > INT_MAX) return false;
    version = static_cast<int>(number);
    return true;
}

bool ParseParams(const std::string& text, Json::Value& params, std::string& error) {
    // Any root: a scalar gets the clearer message below.
    std::string message;
    if (!ParseJson(text, params, message)) {
        error = "PARAMS_JSON is not valid JSON: " + message;
        return false;
    }
    if (!params.isObject()) {
        error = "PARAMS_JSON must be a JSON object, like {\"path\":\"/share/file\"}";
        return false;
    }
    return true;
}

// Why a request no table row served was refused.
std::string Refusal(DispatchStatus status, const ApiCall& call) {
    const std::string api = "\"" + call.api + "\"";
    const std::string version = std::to_string(call.version);
    if (status == DispatchStatus::UnknownApi) {
        return "no loaded module serves the API " + api;
    }
    if (status == DispatchStatus::UnknownVersion) {
        return "the API " + api + " is not served in version " + version;
    }
    return "the API " + api + " version " + version + " has no method \"" + call.method + "\"";
}

// The answer as one compact JSON line: {"code":N,"data":V}. Takes the
// data, which a list of thousands of snapshots makes worth not copying.
bool PrintAnswer(ApiOutcome& outcome) {
    Json::Value answer(Json::objectValue);
    answer["code"] = outcome.code;
    answer["data"] = std::move(outcome.data);
    const std::string line = CompactJson(answer) + "\n";
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
           std::fflush(stdout) == 0;
}

// A method that answers with a file or a stream (the daemon's downloads,
// a restore's progress) answers here as a line too: a file by what it is,
// a stream by its last line, which is the answer it ends with. The stream
// is read while it is made, as the daemon's front would.
void TakeDownload(ApiOutcome& served) {
    Download& download = served.download;
    if (!download.streamed) {
        served.data = Json::Value(Json::objectValue);
        served.data["name"] = ToValidUtf8(download.name);
        served.data["type"] = download.type;
        served.data["length"] = static_cast<Json::UInt64>(download.length);
        download.file.reset();
        return;
    }
    std::string text;
    std::thread reader([&] { ReadToEnd(download.file.get(), text); });
    if (download.produce) download.produce();
    download.produce = nullptr;
    reader.join();
    download.file.reset();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    Json::Value answer;
    std::string ignored;
    if (ParseJson(last, answer, ignored) && answer.isObject() && answer["code"].isInt()) {
        served.code = answer["code"].asInt();
        served.data = answer["data"];
    } else {
        served.code = kHostNoAnswer;
        served.data = Json::Value();
    }
}

}  // namespace

int RunCall(const std::vector<std::string>& words) {
    // The module logs through syslog; LOG_PERROR puts its lines on stderr
    // too, where the person running `orva call` sees them.
    OpenModuleLog(LOG_USER);

    CommandLine line;
    std::string error;
    if (!ParseCommandLine(words, {"--user"}, {}, line, error)) {
        return Fail(kExitUsage, "call: " + error);
    }
    const std::string* user = line.Value("--user");
    if (user == nullptr || line.operands.size() < 3 || line.operands.size() > 4) {
        return Fail(kExitUsage,
                    "usage: orva call [--config FILE] --user NAME API VERSION "
                    "METHOD [PARAMS_JSON]");
    }
    ApiCall call;
    call.api = line.operands[0];
    call.method = line.operands[2];
    if (!ParseVersion(line.operands[1], call.version)) {
        return Fail(kExitUsage, "VERSION must be an integer, not \"" + line.operands[1] + "\"");
    }
    if (line.operands.size() == 4 && !ParseParams(line.operands[3], call.params, error)) {
        return Fail(kExitUsage, error);
    }

    Config config;
    if (!LoadConfig(line.configPath, config, error)) return Fail(kExitUsage, error);
    const auto noUser = [&] {
        return Fail(kExitUsage, line.configPath + ": no user \"" + *user + "\"" +
                                    (config.accounts.source == AccountSource::System
                                         ? " (or not one this server admits)"
                                         : ""));
    };
    if (!LookUpAccount(config, *user)) return noUser();
    ModuleRegistry modules;
    std::vector<std::string> problems;
    StartHost(config, modules, problems);
    for (const std::string& problem : problems) {
        LogLine(problem);
    }

    call.context.user = *user;
    // 128 random bits. The session id is a credential for the length of the
    // request: it is never printed or logged.
    if (!RandomHex(kSessionBytes, call.context.session, error)) {
        return Fail(kExitFailed, "cannot make a session id: " + error);
    }

    call.downloaded = TakeDownload;
    ApiOutcome outcome = ServeRequest(modules, call);
    int code = kExitOk;
    if (outcome.noAccount) {
        code = noUser();
    } else if (outcome.status != DispatchStatus::Served) {
        code = Fail(kExitUsage, Refusal(outcome.status, call));
    } else if (!PrintAnswer(outcome)) {
        code = Fail(kExitFailed, "cannot write the answer to stdout");
    }
    if (!outcome.hostRestored) {
        return Fail(kExitHostNotRestored,
                    "the host's identity was not restored after the request: " + outcome.problem);
    }
    return code;
}

}  // namespace orva::cli
