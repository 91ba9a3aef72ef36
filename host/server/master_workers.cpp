// The master's workers: started with their setup, handed to the serving
// front, kept at their number, and killed when their job ran past its time.
#include "server/master.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "common/log.h"

namespace orva::master {

namespace {

void Log(const std::string& line) { LogLine(line); }

}  // namespace

bool Master::StartWorker(std::string& error) {
    WorkerSetup setup;
    setup.slot = nextSlot_++;
    setup.config = ConfigTextWithoutSecrets(config_);
    setup.key = sessions_->key();
    setup.store.reset(dup(sessions_->fd()));
    UniqueFd ours;
    const pid_t pid = children_.Spawn("worker", ours, error);
    if (pid < 0) return false;
    const unsigned slot = setup.slot;
    {
        // The setup goes first on the worker's channel; then the channel
        // goes to the serving front, which from then on talks to the worker
        // alone.
        Channel channel(std::move(ours));
        Send(channel, std::move(setup));
        if (!channel.FlushAll()) {
            error = "cannot send the worker its setup";
            children_.Signal(pid, SIGKILL);
            return false;
        }
        AddWorker added;
        added.slot = slot;
        added.channel.reset(dup(channel.fd()));
        if (Channel* front = FrontChannel(serving_)) Send(*front, std::move(added));
    }
    workers_[pid] = {slot, generation_, false};
    return true;
}

unsigned Master::WorkerTarget(const Config& config) const {
    return config.server.workers > 0 ? config.server.workers : cores_;
}

// The front's event loops: one per three cores unless set, since a small
// request costs the front about as much as its worker and the client and
// the kernel's network work need the rest (as measured); never more than
// there are workers, so that each loop has one of its own.
unsigned Master::FrontLoops(const Config& config) const {
    const unsigned asked = config.server.frontThreads != 0 ? config.server.frontThreads
                                                           : std::clamp(cores_ / 3, 1u, 8u);
    return std::max(1u, std::min(asked, WorkerTarget(config)));
}

void Master::EnsureWorkers() {
    if (stopping_ || FrontChannel(serving_) == nullptr) return;
    const unsigned target = WorkerTarget(config_);
    unsigned current = 0;
    for (const auto& entry : workers_) {
        if (!entry.second.retired) ++current;
    }
    for (; current < target; ++current) {
        std::string error;
        if (!StartWorker(error)) {
            Log(error);
            return;
        }
    }
}

void Master::OnOverdue(unsigned, Overdue overdue) {
    for (auto& [pid, worker] : workers_) {
        if (worker.slot != overdue.slot) continue;
        // Replaced once reaped.
        children_.Signal(pid, SIGKILL);
    }
}

}  // namespace orva::master
