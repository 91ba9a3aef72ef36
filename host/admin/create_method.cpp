#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>

#include "admin/admin_error.h"
#include "admin/methods.h"
#include "common/fd_io.h"
#include "common/json.h"
#include "common/text.h"
#include "framework/host_request.h"
#include "snapshots/snapshot_admin.h"
#include "snapshots/snapshot_dir.h"

namespace orva::admin {

namespace {

// What one create is to do, kept for a stream that runs after the
// method returned.
struct CreateJob {
    const Config* config;
    const ShareEntry* share;
    std::string name;  // empty: from the time
    SnapshotAttributes attributes;
};

struct Outcome {
    int code = 0;
    std::string message;  // for a failure
    std::string name;     // for a success
};

// Takes the snapshot and writes the change's line.
Outcome Run(const CreateJob& job, const SnapshotProgress& progress) {
    Outcome outcome;
    std::string error;
    bool cancelled = false;
    const SnapshotProgress told = [&](uint64_t files, uint64_t folders) {
        cancelled = progress && !progress(files, folders);
        return !cancelled;
    };
    if (CreateSnapshotAt(*job.config, *job.share, job.name, job.attributes, std::time(nullptr),
                         outcome.name, error, told)) {
        Record(job.attributes.by, "create", *job.share, outcome.name, 0,
               "desc=" + Quoted(job.attributes.desc));
        return outcome;
    }
    outcome.code = cancelled ? kAdminCancelled : kAdminFailed;
    outcome.message = cancelled ? "the copy was cancelled; nothing of it is left" : error;
    Record(job.attributes.by, "create", *job.share, job.name, outcome.code,
           "desc=" + Quoted(job.attributes.desc));
    return outcome;
}

// `progress` as each client sends it: 1 or true from JSON.
bool WantsProgress(const Json::Value& progress) {
    return progress == true || (progress.isIntegral() && progress.asLargestInt() == 1);
}

}  // namespace

// Takes a snapshot of the share now, by `orva snapshot create`'s code,
// marked as taken by the administrator. On a `directory` share that copies
// the whole share: with `progress` it answers as it goes
// (application/x-ndjson), a line {"progress": {"files", "folders"}} every
// 200 ms or so and last the answer {"code", "data"}, not bound by the job
// time limit; a client that goes away cancels the copy.
void Create(AdminRequest& request) {
    const ShareEntry* share = nullptr;
    auto job = std::make_shared<CreateJob>();
    std::optional<bool> hide;
    if (!request.Share(share) || !request.Text("name", false, job->name) ||
        !request.Text("desc", false, job->attributes.desc) || !request.Flag("hide", hide)) {
        return;
    }
    job->config = &request.config();
    job->share = share;
    job->attributes.hide = hide.value_or(false);
    job->attributes.by = request.administrator();
    if (!job->name.empty() && !IsSnapshotName(job->name)) {
        return request.Fail(kAdminBadParameter, "\"" + job->name + "\" cannot name a snapshot",
                            Refusal("name"));
    }
    if (!job->name.empty()) {
        bool exists = false;
        if (IsSnapshot(*share, job->name, exists) == 0 && exists) {
            Record(job->attributes.by, "create", *share, job->name, kAdminExists);
            return request.Fail(kAdminExists, "share " + share->name +
                                                  " already has a snapshot \"" + job->name + "\"");
        }
    }
    if (!WantsProgress(request.Param("progress"))) {
        const Outcome outcome = Run(*job, SnapshotProgress());
        if (outcome.code != 0) return request.Fail(outcome.code, outcome.message);
        Json::Value data(Json::objectValue);
        data["name"] = outcome.name;
        return request.Answer(data);
    }

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return request.Fail(kAdminFailed, ErrnoText("cannot take the snapshot"));
    }
    Download download;
    download.file.reset(ends[0]);
    download.streamed = true;
    download.type = "application/x-ndjson";
    auto out = std::make_shared<UniqueFd>(ends[1]);
    download.produce = [job, out] {
        const auto line = [&out](const Json::Value& value) {
            return WriteAll(out->get(), CompactJson(value) + "\n");
        };
        auto next = std::chrono::steady_clock::now();
        const Outcome outcome = Run(*job, [&](uint64_t files, uint64_t folders) {
            const auto now = std::chrono::steady_clock::now();
            if (now < next) return true;
            next = now + std::chrono::milliseconds(200);
            Json::Value progress(Json::objectValue);
            progress["progress"]["files"] = static_cast<Json::UInt64>(files);
            progress["progress"]["folders"] = static_cast<Json::UInt64>(folders);
            return line(progress);
        });
        Json::Value answer(Json::objectValue);
        answer["code"] = outcome.code;
        if (outcome.code == 0) {
            answer["data"]["name"] = outcome.name;
        } else {
            answer["data"]["message"] = outcome.message;
        }
        const bool written = line(answer);
        out->reset();
        return written;
    };
    HostResponse* host = dynamic_cast<HostResponse*>(request.response());
    if (host == nullptr) return request.Fail(kAdminFailed, "progress is shown by the daemon");
    host->SetDownload(std::move(download));
}

}  // namespace orva::admin
