// The front's slots: a job goes to an idle worker or waits in the bounded
// queue, an answered worker takes the next, and a retiring or lost one
// takes no more.
#include <gtest/gtest.h>

#include "server/worker_pool.h"

namespace orva {
namespace {

using Placement = WorkerPool::Placement;
using State = WorkerPool::State;

TEST(WorkerPoolTest, JobsGoToIdleWorkersThenWaitThenAreRefused) {
    WorkerPool pool(2);
    EXPECT_EQ(pool.Add(1), std::nullopt);
    unsigned slot = 0;
    EXPECT_EQ(pool.Place(100, slot), Placement::Sent);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(pool.StateOf(1), State::Busy);
    EXPECT_EQ(pool.Place(101, slot), Placement::Queued);
    EXPECT_EQ(pool.Place(102, slot), Placement::Queued);
    EXPECT_EQ(pool.Place(103, slot), Placement::Refused);
    EXPECT_EQ(pool.Queued(), 2u);

    // First come, first served: the answered worker takes 101, a new one 102.
    bool close = true;
    EXPECT_EQ(pool.Answered(1, close), 101u);
    EXPECT_FALSE(close);
    EXPECT_EQ(pool.Add(2), 102u);
    EXPECT_EQ(pool.Busy(), 2u);
    EXPECT_EQ(pool.Answered(2, close), std::nullopt);
    EXPECT_EQ(pool.StateOf(2), State::Idle);
}

TEST(WorkerPoolTest, RetiringWorkersFinishTheirJobAndTakeNoOther) {
    WorkerPool pool(8);
    pool.Add(1);
    pool.Add(2);
    unsigned slot = 0;
    ASSERT_EQ(pool.Place(100, slot), Placement::Sent);
    const unsigned busy = slot;
    const unsigned idle = busy == 1 ? 2 : 1;
    EXPECT_TRUE(pool.Retire(idle));  // idle: closed at once
    EXPECT_EQ(pool.StateOf(idle), std::nullopt);
    EXPECT_FALSE(pool.Retire(busy));  // busy: after its answer
    EXPECT_EQ(pool.StateOf(busy), State::Retiring);
    EXPECT_EQ(pool.Place(101, slot), Placement::Queued);
    bool close = false;
    EXPECT_EQ(pool.Answered(busy, close), std::nullopt);
    EXPECT_TRUE(close);
    EXPECT_EQ(pool.Slots(), std::vector<unsigned>{});
    EXPECT_EQ(pool.Add(3), 101u);
}

TEST(WorkerPoolTest, ALostWorkerGivesBackItsJobAndQueuedJobsCanBeWithdrawn) {
    WorkerPool pool(8);
    pool.Add(1);
    unsigned slot = 0;
    pool.Place(100, slot);
    pool.Place(101, slot);
    pool.Place(102, slot);
    EXPECT_EQ(pool.Lose(1), 100u);
    EXPECT_EQ(pool.Lose(1), std::nullopt);
    EXPECT_TRUE(pool.Withdraw(101));
    EXPECT_FALSE(pool.Withdraw(101));
    EXPECT_EQ(pool.TakeQueued(), std::vector<uint64_t>{102});
    EXPECT_EQ(pool.Queued(), 0u);
}

}  // namespace
}  // namespace orva
