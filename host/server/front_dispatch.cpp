/*
 * Hands the front's jobs to worker processes and each job's reply to its Done. The calls from
 * outside first move onto the loop, so the jobs, channels, streams and pool are touched by its
 * handlers alone and need no lock; the counts in the shared state span all dispatchers. A job is
 * placed on an idle worker or queued, sent as a frame, then answered, refused, or given up when
 * its worker is lost or its time runs out. An answer with a file keeps the worker busy until the
 * stream's end is reported.
 */
#include "server/front_dispatch.h"

#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/wipe.h"

namespace orva {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// The pool's own queue is unbounded: the bound is the front's, over all
// of its dispatchers, and is held here.
Dispatcher::Dispatcher(asio::io_context& io, std::chrono::seconds jobTime, Shared& shared)
    : io_(io), executor_(io.get_executor()), jobTime_(jobTime), shared_(shared),
      jobTimer_(executor_), pool_(SIZE_MAX) {}

void Dispatcher::Submit(Job job, std::string what, Done done) {
    asio::dispatch(executor_, [this, job = std::move(job), what = std::move(what),
                         done = std::move(done)]() mutable {
        // Counted before the stop is looked at: a front that sees no job in
        // flight once it is stopping has seen every job it must answer.
        ++shared_.inFlight;
        // Answers a job that has no entry in jobs_ yet, so Finish cannot do it; the count of jobs
        // in flight is given back here just the same. It moves `what` and `done` away, so it may
        // run only once and before they go into the entry.
        const auto refuse = [&](const Refusal& refusal) {
            Reply reply = RefusalReply(refusal);
            reply.what = std::move(what);
            done(std::move(reply));
            Answered();
        };
        if (shared_.stopping || ended_) return refuse(kShuttingDown);
        const uint64_t id = nextId_++;
        job.id = id;
        // The place in the queue is taken first and given back if there was none, so two
        // dispatchers cannot both get the last one. With a limit of 10 and 10 waiting, fetch_add
        // returns 10, the count goes back from 11 to 10 and the job is refused. An idle worker
        // needs no place.
        if (pool_.Idle() == 0 && shared_.queued.fetch_add(1) >= shared_.queueLimit) {
            --shared_.queued;
            return refuse(kBusy);
        }
        unsigned slot = 0;
        const WorkerPool::Placement placed = pool_.Place(id, slot);
        // The entry has to exist before SendJob, which looks it up. A queued job's entry keeps an
        // empty slot, by which OnJobTimer knows it is still waiting.
        PendingJob& pending = jobs_[id];
        pending.job = std::move(job);
        pending.done = std::move(done);
        pending.what = std::move(what);
        if (placed == WorkerPool::Placement::Sent) SendJob(slot, id);
        Counted();
    });
}

void Dispatcher::TakeWorker(unsigned slot, UniqueFd channel) {
    // Counted at once, so that the front's next worker goes elsewhere.
    ++workers_;
    asio::post(executor_, [this, slot, channel = std::move(channel)]() mutable {
        // The dispatcher ended before the worker arrived: its count is taken back, and the channel
        // goes with this handler.
        if (ended_) {
            --workers_;
            return;
        }
        WorkerSlot& added = channels_[slot];
        // The wait gets a descriptor of its own, because a stream_descriptor closes what it holds
        // and the channel goes on using the first one.
        const int waitFd = ::dup(channel.get());
        added.channel = std::make_unique<Channel>(std::move(channel));
        added.wait = std::make_unique<asio::posix::stream_descriptor>(executor_, waitFd);
        ReadWorker(slot);
        if (const std::optional<uint64_t> next = pool_.Add(slot)) {
            Dequeued();
            SendJob(slot, *next);
        }
        Counted();
    });
}

// If the pool does not let the slot go at once, Release closes it when the pool says so after the
// worker's answer.
void Dispatcher::Retire(unsigned slot) {
    asio::post(executor_, [this, slot] {
        if (pool_.Retire(slot)) CloseWorker(slot);
        Counted();
    });
}

// The refusal is held by reference until the posted handler runs, so it must outlive this call.
void Dispatcher::RefuseQueued(const Refusal& refusal) {
    asio::post(executor_, [this, &refusal] {
        const std::vector<uint64_t> queued = pool_.TakeQueued();
        Dequeued(queued.size());
        for (const uint64_t job : queued) {
            Reply reply = RefusalReply(refusal);
            reply.what = jobs_.at(job).what;
            Finish(job, std::move(reply));
        }
        Counted();
    });
}

void Dispatcher::End() {
    asio::post(executor_, [this] {
        ended_ = true;
        // Nothing is in flight: the timer would only hold the loop open.
        jobTimer_.cancel();
        // The job that Lose may return is dropped, unlike in LoseWorker, so no job may still be
        // unanswered here. A stream may still run, its job having been finished with the answer;
        // CloseWorker tells it that it was cut.
        for (const unsigned slot : pool_.Slots()) pool_.Lose(slot);
        while (!channels_.empty()) CloseWorker(channels_.begin()->first);
        Counted();
    });
}

void Dispatcher::SendJob(unsigned slot, uint64_t id) {
    PendingJob& pending = jobs_.at(id);
    pending.slot = slot;
    Send(*channels_.at(slot).channel, pending.job);
    // The session id is wiped here, and its frame once sent; the bytes the
    // connection read it from are freed, not wiped.
    Wipe(pending.job.session);
    pending.job.params = Json::Value(Json::objectValue);
    // The time runs from the sending, so waiting in the queue does not use it up. Each job gets
    // the same time, so one sent later falls due no earlier and a timer already running need not
    // be moved.
    pending.deadline = std::chrono::steady_clock::now() + jobTime_;
    if (!timing_) TimeJobs(pending.deadline);
    // Last, because a broken channel finishes the job in here and takes `pending` with it.
    FlushWorker(slot);
}

// One timer serves all jobs. Setting it anew would cancel a wait under way, so callers look at
// timing_ first.
void Dispatcher::TimeJobs(std::chrono::steady_clock::time_point earliest) {
    timing_ = true;
    jobTimer_.expires_at(earliest);
    jobTimer_.async_wait([this](ErrorCode error) {
        timing_ = false;
        if (error || ended_) return;
        OnJobTimer();
        Counted();
    });
}

void Dispatcher::OnJobTimer() {
    const auto now = std::chrono::steady_clock::now();
    // Slots are gathered first and lost after the loop, since LoseWorker erases from the map being
    // walked. With 60 s a job, and jobs sent at 0 s and 20 s, the timer at 60 s loses the first
    // and is set to 80 s.
    std::vector<unsigned> overdue;
    std::optional<std::chrono::steady_clock::time_point> next;
    // A job whose answer began a stream has left jobs_, so a long download is not cut by this
    // limit.
    for (const auto& [id, pending] : jobs_) {
        if (!pending.slot) continue;  // still waiting for a worker
        if (pending.deadline <= now) {
            overdue.push_back(*pending.slot);
        } else if (!next || pending.deadline < *next) {
            next = pending.deadline;
        }
    }
    for (const unsigned slot : overdue) {
        // Past its time: the client is told, and the master ends the worker.
        shared_.overdue(slot);
        LoseWorker(slot, kTimeLimit);
    }
    if (next && !timing_) TimeJobs(*next);
}

void Dispatcher::FlushWorker(unsigned slot) {
    const auto found = channels_.find(slot);
    // While a wait for room is under way, its handler will flush what has been added since, so no
    // second wait is started.
    if (found == channels_.end() || found->second.writing) return;
    const Channel::Io io = found->second.channel->Flush();
    if (io == Channel::Io::Broken) return LoseWorker(slot, kWorkerDied);
    if (io != Channel::Io::Again) return;
    found->second.writing = true;
    found->second.wait->async_wait(asio::posix::stream_descriptor::wait_write,
                                   [this, slot](ErrorCode error) {
                                       const auto again = channels_.find(slot);
                                       if (error || again == channels_.end()) return;
                                       again->second.writing = false;
                                       FlushWorker(slot);
                                       Counted();
                                   });
}

// What a worker may send the front: answers, and the end of a stream.
constexpr Receipt<Dispatcher, unsigned> Dispatcher::kFromWorker[] = {
    {MessageType::Answer, false, Take<Dispatcher, Answer, &Dispatcher::OnAnswer, unsigned>, ""},
    {MessageType::StreamEnd, false, Take<Dispatcher, StreamEnd, &Dispatcher::OnStreamEnd, unsigned>,
     ""},
};

void Dispatcher::ReadWorker(unsigned slot) {
    static_assert(TakesOnlyPermitted(kFromWorker, Peer::Worker, Peer::Front));
    WorkerSlot& waited = channels_.at(slot);
    waited.reading = true;
    waited.wait->async_wait(
        asio::posix::stream_descriptor::wait_read, [this, slot](ErrorCode error) {
            const auto found = channels_.find(slot);
            if (error || found == channels_.end()) return;
            found->second.reading = false;
            Channel& channel = *found->second.channel;
            // What was read is delivered before a closed channel is acted on, so an answer sent
            // just before the worker ended still counts.
            const Channel::Io io = channel.Fill();
            Frame frame;
            bool broken = false;
            // A message can close this very channel, which destroys `channel`, so the slot is
            // looked up before each use. A new worker cannot have taken the slot in between, as it
            // is added by a posted handler.
            while (channels_.count(slot) != 0 && channel.Next(frame, broken)) {
                TakenOnce none;
                if (Deliver(kFromWorker, none, "", *this, frame, slot) != nullptr) {
                    broken = true;
                    break;
                }
            }
            if (channels_.count(slot) != 0) {
                if (broken || io == Channel::Io::Closed || io == Channel::Io::Broken) {
                    LoseWorker(slot, kWorkerDied);
                } else {
                    // Waited for again once the answers just taken are
                    // written: the wait costs a system call (Asio's
                    // epoll_ctl), which need not hold them back. A channel
                    // closed and given its slot again meanwhile has its own.
                    asio::post(executor_, [this, slot] {
                        const auto again = channels_.find(slot);
                        if (again != channels_.end() && !again->second.reading) ReadWorker(slot);
                    });
                }
            }
            Counted();
        });
}

void Dispatcher::OnAnswer(unsigned slot, Answer answer) {
    const auto found = jobs_.find(answer.id);
    // An answer counts only for a job now running on this slot. An unknown id, a queued job,
    // another worker's job or an answer during a stream costs the worker its channel.
    if (found == jobs_.end() || found->second.slot != slot || streaming_.count(slot) != 0) {
        return LoseWorker(slot, kWorkerDied);
    }
    Reply reply;
    switch (answer.status) {
        case JobStatus::Served:
            reply.body = std::move(answer.body);
            reply.code = answer.code;
            if (answer.httpStatus != 0) reply.status = answer.httpStatus;
            reply.file = std::move(answer.file);
            break;
        case JobStatus::UnknownApi: reply = RefusalReply(kUnknownApi); break;
        case JobStatus::UnknownVersion: reply = RefusalReply(kUnknownVersion); break;
        case JobStatus::UnknownMethod: reply = RefusalReply(kUnknownMethod); break;
        case JobStatus::NoSession: reply = RefusalReply(kNotLoggedIn); break;
        case JobStatus::NotAdministrator: reply = RefusalReply(kNotAdministrator); break;
        case JobStatus::ChangeByGet:
            reply = RefusalReply(kChangeByGet);
            reply.headers.emplace_back("Allow", "POST");
            break;
    }
    // Set after the switch, because a refusal replaces the whole reply. The entry's text is read
    // before Finish erases it.
    reply.user = answer.user;
    reply.what = found->second.what + answer.detail;
    std::shared_ptr<StreamOutcome> ended;
    if (reply.file) {
        // Shared by the reply, which takes it along to the sender of the file, and by streaming_,
        // through which the worker's result is told.
        ended = std::make_shared<StreamOutcome>();
        reply.ended = ended;
    }
    Finish(answer.id, std::move(reply));
    if (ended) {
        // The client has its answer; the worker is busy until StreamEnd.
        streaming_[slot] = Streaming{answer.id, std::move(ended)};
        return;
    }
    Release(slot, answer.last);
}

void Dispatcher::OnStreamEnd(unsigned slot, StreamEnd end) {
    const auto found = streaming_.find(slot);
    if (found == streaming_.end() || found->second.id != end.id) {
        return LoseWorker(slot, kWorkerDied);
    }
    found->second.ended->Tell(end.whole);
    // Erased before Release, whose CloseWorker would otherwise tell the ended stream that it was
    // cut.
    streaming_.erase(found);
    // A worker that reports itself not restored gets no further job, just as if this had been its
    // last.
    Release(slot, end.last || !end.restored);
}

void Dispatcher::Release(unsigned slot, bool last) {
    if (last) {
        // The worker ends after this answer; the master starts another.
        pool_.Retire(slot);
        bool close = false;
        pool_.Answered(slot, close);
        return CloseWorker(slot);
    }
    bool close = false;
    // The slot may have been retired while it was busy, in which case it closes now; otherwise it
    // takes a waiting job, if there is one.
    const std::optional<uint64_t> next = pool_.Answered(slot, close);
    if (close) return CloseWorker(slot);
    if (next) {
        Dequeued();
        SendJob(slot, *next);
    }
}

// The entry is erased before Done is called, since Done may submit another job, which runs at once
// on this loop and changes jobs_. It also keeps a job from being answered twice: an id no longer
// there does nothing.
void Dispatcher::Finish(uint64_t id, Reply reply) {
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    Done done = std::move(found->second.done);
    jobs_.erase(found);
    done(std::move(reply));
    Answered();
}

void Dispatcher::Answered() {
    // Counted down before the stop is looked at, so that whoever answered() wakes no longer finds
    // this job in flight.
    --shared_.inFlight;
    if (shared_.stopping) shared_.answered();
}

void Dispatcher::LoseWorker(unsigned slot, const Refusal& refusal) {
    if (const std::optional<uint64_t> job = pool_.Lose(slot)) {
        Reply reply = RefusalReply(refusal);
        // For a streaming worker the pool still names the job, but its entry is gone: Finish does
        // nothing and CloseWorker ends the stream.
        const auto found = jobs_.find(*job);
        if (found != jobs_.end()) reply.what = found->second.what;
        Finish(*job, std::move(reply));
    }
    CloseWorker(slot);
}

void Dispatcher::CloseWorker(unsigned slot) {
    // A worker lost while it streams (killed, crashed) did not finish.
    if (const auto streaming = streaming_.find(slot); streaming != streaming_.end()) {
        streaming->second.ended->Tell(false);
        streaming_.erase(streaming);
    }
    const auto found = channels_.find(slot);
    // A slot already closed is left alone, so workers_ goes down once for each worker.
    if (found == channels_.end()) return;
    ErrorCode ignored;
    // Closing cancels the waits under way; their handlers get an error and return without touching
    // the slot.
    found->second.wait->close(ignored);
    channels_.erase(found);
    --workers_;
}

void Dispatcher::Dequeued(size_t count) { shared_.queued -= count; }

// Copies the pool's figures out; a handler that changes the pool calls this at its end, or the
// copies go stale.
void Dispatcher::Counted() {
    idle_ = static_cast<unsigned>(pool_.Idle());
    waiting_ = pool_.Queued();
}

}  // namespace orva
