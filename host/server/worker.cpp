#include "server/worker.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "common/json.h"
#include "common/log.h"
#include "common/wipe.h"
#include "config/config.h"
#include "context/temporary_record.h"
#include "framework/host_start.h"
#include "framework/request_runner.h"
#include "identity/identity.h"
#include "server/access_log.h"
#include "server/channel.h"
#include "server/metrics_job.h"
#include "server/protocol.h"
#include "server/session_store.h"

namespace orva {

namespace {

// The front answers a job that runs past job_timeout_seconds and has the
// master kill its worker. Should that not happen, the alarm does it a
// little later: a hung job must not outlive the daemon.
constexpr unsigned kAlarmGraceSeconds = 10;

JobStatus StatusOf(DispatchStatus status) {
    switch (status) {
        case DispatchStatus::Served: return JobStatus::Served;
        case DispatchStatus::UnknownApi: return JobStatus::UnknownApi;
        case DispatchStatus::UnknownVersion: return JobStatus::UnknownVersion;
        case DispatchStatus::UnknownMethod: return JobStatus::UnknownMethod;
        case DispatchStatus::ChangeByGet: return JobStatus::ChangeByGet;
    }
    return JobStatus::UnknownApi;
}

// The access line's words the module asked for, quoted as the line's are.
std::string DetailOf(const ApiOutcome& outcome) {
    std::string detail;
    for (const auto& [name, value] : outcome.logDetail) {
        detail += " " + name + "=" + QuotedForLog(value);
    }
    return detail;
}

// What the front may send a worker: jobs, each taken for the loop below
// to run.
struct FromFront {
    std::optional<Job> job;
    void OnJob(Job taken) { job = std::move(taken); }
    static const Receipt<FromFront> kTable[];
};

constexpr Receipt<FromFront> FromFront::kTable[] = {
    {MessageType::Job, false, Take<FromFront, Job, &FromFront::OnJob>, ""},
};
static_assert(TakesOnlyPermitted(FromFront::kTable, Peer::Front, Peer::Worker));

}  // namespace

int RunWorker(int channelFd) {
    // The master ends workers (SIGKILL past the time limit) and the front
    // retires them (by closing the channel), after their jobs are answered.
    // Ctrl-C, a hangup, or a service manager that sends SIGTERM to every
    // process of the daemon must not cut a job short.
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) std::signal(number, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The state every job starts from. ServeRequest puts the process back to
    // the identity and mask it found and proves it, so this holds before
    // every job, not only the first.
    umask(022);
    OpenModuleLog(LOG_DAEMON);

    Channel channel{UniqueFd(channelFd)};
    WorkerSetup setup;
    if (!AwaitMessage(channel, Peer::Master, Peer::Worker, setup)) {
        LogLine("worker: no usable setup from the master; this worker ends");
        return 1;
    }
    Config config;
    std::string error;
    if (!ParseConfigText("(from the master)", setup.config, config, error)) {
        LogLine("worker: " + error);
        return 1;
    }
    // The temporaries of a restore this worker is killed in are removed by
    // the master from this record.
    if (!OpenTemporaryRecord(TemporaryRecordFolder(config.stateDir), error)) {
        LogLine("worker: " + error +
                "; should this worker be killed during a restore, its temporaries stay");
        error.clear();
    }
    // However it ends, it is between jobs: nothing is left to record.
    struct RecordClosed {
        ~RecordClosed() { CloseTemporaryRecord(); }
    } recordClosed;
    std::unique_ptr<SessionStore> sessions =
        SessionStore::Attach(setup.store.get(), setup.key, error);
    setup.store.reset();
    Wipe(setup.key);
    if (!sessions) {
        LogLine("worker: " + error);
        return 1;
    }

    ModuleRegistry modules;
    std::vector<std::string> problems;
    StartHost(config, modules, problems);
    for (const std::string& problem : problems) LogLine("worker: " + problem);

    // Read once, when the worker is set up: every job ends proven back to
    // it (ServeRequest).
    const ProcessIdentity own = ReadProcessIdentity();
    unsigned jobs = 0;
    Frame frame;
    FromFront received;
    TakenOnce none;
    while (channel.Await(frame)) {
        if (Deliver(FromFront::kTable, none, "", received, frame) != nullptr) {
            LogLine("worker: a message from the front breaks the protocol; this worker ends");
            return 1;
        }
        Job job = std::move(*received.job);
        received.job.reset();
        Answer answer;
        answer.id = job.id;
        bool downloadAnswered = false;
        bool streamWhole = true;
        ApiCall call;
        if (job.metrics) {
            answer = ServeMetrics(config, *sessions, job);
            Wipe(job.session);
        } else if (!sessions->Use(job.session, call.context.user)) {
            answer.status = JobStatus::NoSession;
        } else {
            call.api = std::move(job.api);
            call.version = job.version;
            call.method = std::move(job.method);
            call.params = std::move(job.params);
            call.viaGet = job.viaGet;
            call.context.session = std::move(job.session);
            // A download is answered as soon as its file is open, still as
            // the user: the front streams it while the worker fills a pipe,
            // and the job ends with StreamEnd once the identity is back.
            call.downloaded = [&](ApiOutcome& served) {
                Answer early;
                early.id = job.id;
                early.user = call.context.user;
                early.detail = DetailOf(served);
                AnswerFile& file = early.file.emplace();
                Download& download = served.download;
                file.fd = std::move(download.file);
                file.streamed = download.streamed;
                file.length = download.length;
                file.type = download.type;
                file.name = download.name;
                file.tag = download.tag;
                file.modified = download.modified;
                file.inlineShown = download.inlineShown;
                Send(channel, std::move(early));
                // How long a stream takes is the client's matter; one that
                // stalls is cut off by the front, and the pipe breaks.
                alarm(0);
                streamWhole = channel.FlushAll() && (!download.produce || download.produce());
                download.produce = nullptr;  // its end of the pipe closes here
            };
            alarm(config.server.jobTimeoutSeconds + kAlarmGraceSeconds);
            ApiOutcome outcome = ServeRequest(modules, call, own);
            alarm(0);
            // A change of effective ids clears the parent-death signal, and
            // the module changed them: set it again.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            downloadAnswered = outcome.downloadAnswered;
            // An account removed from the system, or out of allowed_groups
            // now, has no session any more.
            answer.status = outcome.noAccount ? JobStatus::NoSession : StatusOf(outcome.status);
            answer.user = call.context.user;
            answer.restored = outcome.hostRestored;
            answer.code = outcome.code;
            answer.httpStatus = outcome.httpStatus;
            answer.detail = DetailOf(outcome);
            if (outcome.status == DispatchStatus::Served) {
                Json::Value body(Json::objectValue);
                body["code"] = outcome.code;
                body["data"] = std::move(outcome.data);
                answer.body = CompactJson(body);
            }
            if (!outcome.hostRestored) {
                LogLine("worker: the host's identity was not restored after a request (" +
                        outcome.problem + "); this worker ends");
            }
            // The session id is a credential: it leaves this worker's
            // memory with the job.
            Wipe(call.context.session);
        }
        ++jobs;
        const unsigned limit = config.server.requestsPerWorker;
        answer.last = !answer.restored || (limit != 0 && jobs >= limit);
        const bool last = answer.last;
        const bool restored = answer.restored;
        if (downloadAnswered) {
            StreamEnd end;
            end.id = answer.id;
            end.restored = restored;
            end.last = last;
            end.whole = streamWhole;
            Send(channel, end);
        } else {
            Send(channel, std::move(answer));
        }
        if (!channel.FlushAll()) return 1;
        if (last) return restored ? 0 : 1;
    }
    return 0;
}

}  // namespace orva
