// One event loop's share of the front's API jobs: the worker channels the
// front gave it, the jobs in flight on them and the jobs waiting for one.
// Each of the front's loops has one, so that a request is read, handed to
// a worker, answered and written back without leaving its thread: a
// hand-over between threads costs a wake-up, which costs more than the
// front's whole work for a small request. A loop with no idle worker may
// be given a job by another loop (Submit is safe from any thread).
//
// Everything runs on the one thread of the dispatcher's loop, which
// serves it as a strand would. A job's Done is called there, once: with
// the worker's answer, or with 1916 (queue full), 1917 (the worker died),
// 1918 (past the time limit, the master is told through
// `Shared::overdue`) or 1919 (stopping).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>

#include "base/unique_fd.h"
#include "server/channel.h"
#include "server/front_reply.h"
#include "server/protocol.h"
#include "server/refusals.h"
#include "server/worker_pool.h"

namespace orva {

class Dispatcher {
public:
    // What every dispatcher of a front shares.
    struct Shared {
        std::atomic<bool> stopping{false};
        std::atomic<size_t> inFlight{0};  // jobs taken and not yet answered
        // Jobs waiting for a worker, in every dispatcher: queue_limit
        // bounds them all together.
        std::atomic<size_t> queued{0};
        size_t queueLimit = 0;
        // From a dispatcher's loop: the job on `slot` ran past its time.
        std::function<void(unsigned slot)> overdue;
        // From a dispatcher's loop, while stopping: a job was answered.
        std::function<void()> answered;
    };

    Dispatcher(boost::asio::io_context& io, std::chrono::seconds jobTime, Shared& shared);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    boost::asio::io_context& io() { return io_; }
    // As last seen on the loop; any thread may read them.
    unsigned idle() const { return idle_.load(); }
    unsigned workers() const { return workers_.load(); }
    size_t waiting() const { return waiting_.load(); }

    // `what` is the job's access-line middle, for the refusals made here.
    void Submit(Job job, std::string what, Done done);
    void TakeWorker(unsigned slot, UniqueFd channel);
    // True when the dispatcher holds `slot`; it takes no further job, and
    // is closed once its job is answered.
    void Retire(unsigned slot);
    // Every waiting job is refused: no worker will come.
    void RefuseQueued(const Refusal& refusal);
    // Stopping with nothing in flight: the worker channels close.
    void End();

private:
    struct WorkerSlot {
        std::unique_ptr<Channel> channel;
        std::unique_ptr<boost::asio::posix::stream_descriptor> wait;
        bool writing = false;
        bool reading = false;  // a wait for its next frames is pending
    };
    struct PendingJob {
        Job job;
        Done done;
        std::optional<unsigned> slot;
        // Set once the job is sent to its worker.
        std::chrono::steady_clock::time_point deadline;
        std::string what;
    };

    void ReadWorker(unsigned slot);
    void FlushWorker(unsigned slot);
    void SendJob(unsigned slot, uint64_t id);
    // One timer for every job in flight, set for the earliest deadline and
    // left set as jobs are answered: a job's deadline is the time limit
    // after it was sent, so a later job's is never earlier, and no job
    // sets a timer of its own (or cancels it, each a turn of the loop).
    void TimeJobs(std::chrono::steady_clock::time_point earliest);
    // The jobs past their deadline lose their workers; the timer is set
    // again for the next deadline, if a job is in flight.
    void OnJobTimer();
    void OnAnswer(unsigned slot, Answer answer);
    void OnStreamEnd(unsigned slot, StreamEnd end);
    // A worker's channel's messages; a frame off the table loses the worker.
    static const Receipt<Dispatcher, unsigned> kFromWorker[];
    // The slot's job is over: it takes the next one, or closes (`last`).
    void Release(unsigned slot, bool last);
    void LoseWorker(unsigned slot, const Refusal& refusal);
    void CloseWorker(unsigned slot);
    void Finish(uint64_t id, Reply reply);
    // A job taken is done with.
    void Answered();
    // A job left the queue for a worker, or was refused from it.
    void Dequeued(size_t count = 1);
    void Counted();

    boost::asio::io_context& io_;
    // The loop's own: a job submitted on its thread (a connection of the
    // same loop) is taken at once rather than in a turn of its own.
    boost::asio::io_context::executor_type executor_;
    const std::chrono::seconds jobTime_;
    Shared& shared_;
    boost::asio::steady_timer jobTimer_;
    bool timing_ = false;  // jobTimer_ is waiting
    std::atomic<unsigned> idle_{0};
    std::atomic<unsigned> workers_{0};
    std::atomic<size_t> waiting_{0};

    // Used on the loop's thread only.
    WorkerPool pool_;
    std::map<unsigned, WorkerSlot> channels_;
    std::map<uint64_t, PendingJob> jobs_;
    // Slots whose job was answered with a download and is still streaming:
    // the job, and how its stream ends, told when the worker is done.
    struct Streaming {
        uint64_t id = 0;
        std::shared_ptr<StreamOutcome> ended;
    };
    std::map<unsigned, Streaming> streaming_;
    uint64_t nextId_ = 1;
    bool ended_ = false;
};

}  // namespace orva
