// A method's answer given as it goes, for work that may take longer than
// a request may (a folder's restore, a roll back): the client asks for it
// with `progress`, and gets `application/x-ndjson`, a line
// {"progress": {...}} now and then (every 200 ms or so), and last the
// answer {"code", "data"} as the method gives it otherwise. The work is
// not bound by job_timeout_seconds; a client that stops reading (closes
// the connection) cancels it: the next progress call returns false.
#pragma once

#include <functional>
#include <string>

#include <json/value.h>

#include "files/request.h"

namespace orva::files {

// What a method's work ended in, streamed or not.
struct Outcome {
    int code = 0;
    std::string message;  // for a failure
    Json::Value data;     // for a success; a failure's data besides its message
};

// Called by the work as often as it likes with its counts so far; a line
// is written at most every 200 ms. False: the client is gone, stop.
using ProgressReport = std::function<bool(const Json::Value& counts)>;

// Whether `progress` asks for the answer as it goes: "1" from a query
// string, 1 or true from JSON (a page's JSON.stringify gives the number).
bool WantsProgress(const Json::Value& progress);

// Answers the request with the stream of `work`, run once the front reads
// it. What `work` needs must be held by it (the method has returned).
void StreamOutcome(FilesRequest& request, std::function<Outcome(const ProgressReport&)> work);

// Answers the request with `outcome` at once.
void AnswerOutcome(FilesRequest& request, Outcome outcome);

}  // namespace orva::files
