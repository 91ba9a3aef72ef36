#include "server/worker.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "common/log.h"
#include "framework/host_start.h"
#include "framework/request_runner.h"
#include "server/wire.h"

namespace orva {

namespace {

// A job runs at most job_timeout_seconds before the master kills its
// worker. Should the master be gone, the alarm does it a little later: a
// hung job must not outlive the daemon.
constexpr unsigned kAlarmGraceSeconds = 10;

bool ParseJob(const Json::Value& job, ApiCall& call) {
    const Json::Value& params = job["params"];
    if (!job["id"].isNumeric() || !job["api"].isString() || !job["version"].isInt() ||
        !job["method"].isString() || !params.isObject() || !job["user"].isString() ||
        !job["session"].isString()) {
        return false;
    }
    call.api = job["api"].asString();
    call.version = job["version"].asInt();
    call.method = job["method"].asString();
    call.params = params;
    call.context.user = job["user"].asString();
    call.context.session = job["session"].asString();
    return true;
}

const char* StatusName(DispatchStatus status) {
    switch (status) {
        case DispatchStatus::Served: return "served";
        case DispatchStatus::UnknownApi: return "unknown_api";
        case DispatchStatus::UnknownVersion: return "unknown_version";
        case DispatchStatus::UnknownMethod: return "unknown_method";
    }
    return "unknown_api";
}

}  // namespace

int RunWorker(int masterFd, const Config& config) {
    // The master alone ends workers (EOF, or SIGKILL past the time limit),
    // after their jobs are answered. Ctrl-C, a hangup, or a service manager
    // that sends SIGTERM to every process of the daemon must not cut a job
    // short.
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) std::signal(number, SIG_IGN);
    // The state every job starts from. ServeRequest puts the process back to
    // the identity and mask it found and proves it, so this holds before
    // every job, not only the first.
    umask(022);
    OpenModuleLog(LOG_DAEMON);
    const pid_t master = getppid();
    ModuleRegistry modules;
    std::vector<std::string> problems;
    StartHost(config, modules, problems);
    for (const std::string& problem : problems) syslog(LOG_ERR, "%s", problem.c_str());

    FrameReader frames;
    Json::Value job;
    while (frames.Await(masterFd, job)) {
        ApiCall call;
        if (!ParseJob(job, call)) {
            syslog(LOG_ERR, "malformed job from the master; this worker ends");
            return 1;
        }
        alarm(config.server.jobTimeoutSeconds + kAlarmGraceSeconds);
        ApiOutcome outcome = ServeRequest(modules, call);
        alarm(0);
        // A change of effective ids clears the parent-death signal, and the
        // module changed them: set it again, and see whether the master
        // ended before it could be.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != master) return 1;

        Json::Value reply(Json::objectValue);
        reply["id"] = job["id"];
        reply["status"] = StatusName(outcome.status);
        reply["code"] = outcome.code;
        reply["data"] = std::move(outcome.data);
        reply["restored"] = outcome.hostRestored;
        if (!WriteFrame(masterFd, reply)) {
            syslog(LOG_ERR, "cannot send a reply to the master; this worker ends");
            return 1;
        }
        if (!outcome.hostRestored) {
            syslog(LOG_ERR,
                   "the host's identity was not restored after a request (%s); "
                   "this worker ends",
                   outcome.problem.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace orva
