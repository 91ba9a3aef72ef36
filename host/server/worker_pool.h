// The front's workers, as slots: each worker channel the master hands over
// is a slot, idle, busy (one job in flight) or retiring (taking no further
// job; closed once its job is answered), and jobs wait in one bounded
// queue, first come first served, for an idle slot. Only bookkeeping: the
// front's event loop does the I/O and asks the pool what to do next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace orva {

class WorkerPool {
public:
    enum class State { Idle, Busy, Retiring };

    explicit WorkerPool(size_t queueLimit) : queueLimit_(queueLimit) {}

    // A new worker, idle; what it should run at once, if a job waits.
    std::optional<uint64_t> Add(unsigned slot);

    // A job arrives. Sent: `slot` is to run it now. Queued: it waits.
    // Refused: the queue is full.
    enum class Placement { Sent, Queued, Refused };
    Placement Place(uint64_t job, unsigned& slot);

    // The slot's job was answered. The next job for the slot, if one waits
    // and the slot takes more; `close` is set when the slot is retiring and
    // must be closed now.
    std::optional<uint64_t> Answered(unsigned slot, bool& close);

    // The slot takes no further job (a reload, a recycled worker). True when
    // it is idle and can be closed now; a busy one is closed once answered.
    bool Retire(unsigned slot);

    // The slot is gone (its worker died, or ran past the time limit): the
    // job it ran, if any.
    std::optional<uint64_t> Lose(unsigned slot);

    // Takes a job out of the queue (its client went away); false when it
    // is not waiting.
    bool Withdraw(uint64_t job);

    // Jobs still waiting; for the stop, when no worker will come.
    std::vector<uint64_t> TakeQueued();

    std::optional<State> StateOf(unsigned slot) const;
    size_t Queued() const { return queue_.size(); }
    size_t Busy() const;
    size_t Idle() const;
    std::vector<unsigned> Slots() const;

private:
    struct Slot {
        State state = State::Idle;
        std::optional<uint64_t> job;
    };

    size_t queueLimit_;
    std::map<unsigned, Slot> slots_;
    std::deque<uint64_t> queue_;
};

}  // namespace orva
