/*
 * Turns the outcome of a method's work into the request's answer, at once or as lines of JSON
 * through a pipe. For a stream, the host's response gets the read end and a function that runs the
 * work, writes its progress and then the final code and data, and closes the write end.
 */
#include "files/streamed_answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "common/fd_io.h"
#include "common/json.h"
#include "files/files_error.h"
#include "framework/host_request.h"

namespace orva::files {

namespace {

Json::Value OutcomeData(const Outcome& outcome) {
    Json::Value data = outcome.data;
    if (outcome.code != 0) {
        if (!data.isObject()) data = Json::Value(Json::objectValue);
        data["message"] = outcome.message;
    }
    return data;
}

}  // namespace

bool WantsProgress(const Json::Value& progress) {
    // jsoncpp compares types first, so the number 1 equals neither "1" nor true and needs its own
    // test.
    return progress == "1" || progress == true ||
           (progress.isIntegral() && progress.asLargestInt() == 1);
}

void StreamOutcome(FilesRequest& request, std::function<Outcome(const ProgressReport&)> work) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return request.FailErrno(errno, "cannot begin");
    orva::Download download;
    download.file.reset(ends[0]);
    download.streamed = true;
    download.type = "application/x-ndjson";
    auto out = std::make_shared<UniqueFd>(ends[1]);
    download.produce = [work = std::move(work), out] {
        const auto line = [&out](const Json::Value& value) {
            return WriteAll(out->get(), CompactJson(value) + "\n");
        };
        auto next = std::chrono::steady_clock::now();
        const Outcome outcome = work([&](const Json::Value& counts) {
            const auto now = std::chrono::steady_clock::now();
            // With reports at 0, 50 and 210 ms, the first and third are written. The skipped one
            // returns true, so a closed pipe shows only at the next written line.
            if (now < next) return true;
            next = now + std::chrono::milliseconds(200);
            Json::Value progress(Json::objectValue);
            progress["progress"] = counts;
            return line(progress);
        });
        Json::Value answer(Json::objectValue);
        answer["code"] = outcome.code;
        answer["data"] = OutcomeData(outcome);
        const bool written = line(answer);
        // The reader meets the end of the stream only once the write end is closed.
        out->reset();
        return written;  // a failure is a whole answer: its last line says why
    };
    HostResponse* host = dynamic_cast<HostResponse*>(request.response());
    if (host == nullptr) return request.Fail(kFilesSystemError, "progress is shown by the daemon");
    host->SetDownload(std::move(download));
}

void AnswerOutcome(FilesRequest& request, Outcome outcome) {
    if (outcome.code != 0) {
        return request.Fail(outcome.code, outcome.message, std::move(outcome.data));
    }
    request.Answer(std::move(outcome.data));
}

}  // namespace orva::files
