/*
 * Matches jobs with worker slots: a job enters through Place, runs at once on an idle slot or
 * waits in the queue, and Add and Answered hand waiting jobs out from the front. Both empty the
 * queue before leaving a slot idle, so no slot is idle while a job waits. The caller must carry
 * out what is returned: send the job, or close the slot.
 */
#include "server/worker_pool.h"

#include <algorithm>

namespace orva {

std::optional<uint64_t> WorkerPool::Add(unsigned slot) {
    Slot& added = slots_[slot];
    added = Slot();
    if (queue_.empty()) return std::nullopt;
    added.state = State::Busy;
    added.job = queue_.front();
    queue_.pop_front();
    return added.job;
}

// Takes the idle slot with the lowest number, since the map is ordered. A new job cannot overtake
// a waiting one here, because an idle slot means an empty queue. `slot` is written only for Sent.
WorkerPool::Placement WorkerPool::Place(uint64_t job, unsigned& slot) {
    for (auto& [number, candidate] : slots_) {
        if (candidate.state != State::Idle) continue;
        candidate.state = State::Busy;
        candidate.job = job;
        slot = number;
        return Placement::Sent;
    }
    if (queue_.size() >= queueLimit_) return Placement::Refused;
    queue_.push_back(job);
    return Placement::Queued;
}

std::optional<uint64_t> WorkerPool::Answered(unsigned slot, bool& close) {
    close = false;
    const auto found = slots_.find(slot);
    if (found == slots_.end()) return std::nullopt;
    Slot& answered = found->second;
    answered.job.reset();
    // A retiring slot is erased before the queue is looked at, so waiting jobs stay for other
    // slots.
    if (answered.state == State::Retiring) {
        slots_.erase(found);
        close = true;
        return std::nullopt;
    }
    if (queue_.empty()) {
        answered.state = State::Idle;
        return std::nullopt;
    }
    answered.state = State::Busy;
    answered.job = queue_.front();
    queue_.pop_front();
    return answered.job;
}

bool WorkerPool::Retire(unsigned slot) {
    const auto found = slots_.find(slot);
    if (found == slots_.end()) return false;
    if (found->second.state == State::Idle) {
        slots_.erase(found);
        return true;
    }
    found->second.state = State::Retiring;
    return false;
}

std::optional<uint64_t> WorkerPool::Lose(unsigned slot) {
    const auto found = slots_.find(slot);
    if (found == slots_.end()) return std::nullopt;
    // Copied before the erase destroys the slot. The job is not queued again; the caller decides
    // what becomes of it.
    const std::optional<uint64_t> job = found->second.job;
    slots_.erase(found);
    return job;
}

bool WorkerPool::Withdraw(uint64_t job) {
    const auto found = std::find(queue_.begin(), queue_.end(), job);
    if (found == queue_.end()) return false;
    queue_.erase(found);
    return true;
}

std::vector<uint64_t> WorkerPool::TakeQueued() {
    std::vector<uint64_t> taken(queue_.begin(), queue_.end());
    queue_.clear();
    return taken;
}

std::optional<WorkerPool::State> WorkerPool::StateOf(unsigned slot) const {
    const auto found = slots_.find(slot);
    if (found == slots_.end()) return std::nullopt;
    return found->second.state;
}

// Counts by job, not by state, so a retiring slot still finishing its job is included.
size_t WorkerPool::Busy() const {
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& entry) {
        return entry.second.job.has_value();
    }));
}

size_t WorkerPool::Idle() const {
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& entry) {
        return entry.second.state == State::Idle;
    }));
}

std::vector<unsigned> WorkerPool::Slots() const {
    std::vector<unsigned> numbers;
    for (const auto& entry : slots_) numbers.push_back(entry.first);
    return numbers;
}

}  // namespace orva
