#include "forward/setup_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrune {
namespace {

// More requests than the limit: the first ones start at once, the rest wait
// and start in arrival order as set-ups end, and every one starts once.
TEST(SetupQueue, RequestsBeyondTheLimitWaitTheirTurnInOrder) {
  SetupQueue<int> q(3);
  std::vector<int> started;
  for (int i = 0; i < 10; ++i) {
    if (auto now = q.admit("t", i)) started.push_back(*now);
  }
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  SetupCounts c = q.counts();
  EXPECT_EQ(c.inFlight, 3);
  EXPECT_EQ(c.waiting, 7);
  EXPECT_EQ(c.waitedTotal, 7);
  // Each set-up that ends hands its place to the next waiting request.
  int ended = 0;
  while (ended < int(started.size())) {
    ++ended;
    if (auto next = q.finish("t")) started.push_back(*next);
    EXPECT_LE(q.counts().inFlight, 3);
  }
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  c = q.counts();
  EXPECT_EQ(c.inFlight, 0);
  EXPECT_EQ(c.waiting, 0);
  EXPECT_EQ(c.waitedTotal, 7);
  // Once the queue is empty, a new request starts at once again.
  EXPECT_EQ(q.admit("t", 42), 42);
  EXPECT_EQ(q.counts().inFlight, 1);
}

TEST(SetupQueue, ALimitBelowOneStillLetsOneRun) {
  SetupQueue<std::string> q(0);
  EXPECT_EQ(q.admit("t", "a"), "a");
  EXPECT_FALSE(q.admit("t", "b"));
  EXPECT_EQ(q.finish("t"), "b");
  EXPECT_FALSE(q.finish("t"));
  EXPECT_EQ(q.counts().inFlight, 0);
}

// The limit holds per lane: a lane filled up and queueing does not keep
// another lane's requests waiting, a set-up that ends starts the next of
// its own lane only, and the counts are the sums over the lanes.
TEST(SetupQueue, ALaneThatQueuesHoldsUpNoOtherLane) {
  SetupQueue<int> q(2);
  for (int i = 0; i < 5; ++i) q.admit("slow", i);
  EXPECT_EQ(q.admit("fast", 100), 100);
  EXPECT_EQ(q.admit("fast", 101), 101);
  EXPECT_FALSE(q.admit("fast", 102));
  SetupCounts c = q.counts();
  EXPECT_EQ(c.inFlight, 4);
  EXPECT_EQ(c.waiting, 4);
  EXPECT_EQ(c.waitedTotal, 4);
  EXPECT_EQ(q.finish("fast"), 102);
  EXPECT_EQ(q.finish("slow"), 2);
  EXPECT_EQ(q.finish("fast"), std::nullopt);
  EXPECT_EQ(q.finish("fast"), std::nullopt);
  c = q.counts();
  EXPECT_EQ(c.inFlight, 2);
  EXPECT_EQ(c.waiting, 2);
  EXPECT_EQ(q.lanes(), 1u);
}

// A lane goes away once its last set-up ended and none waits, so names seen
// once cost nothing afterwards; an unknown lane's end changes nothing.
TEST(SetupQueue, IdleLanesAreForgotten) {
  SetupQueue<int> q(1);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(q.admit(std::to_string(i), i), i);
  EXPECT_EQ(q.lanes(), 100u);
  EXPECT_FALSE(q.admit("7", 7));
  for (int i = 0; i < 100; ++i) q.finish(std::to_string(i));
  EXPECT_EQ(q.lanes(), 1u);
  EXPECT_EQ(q.finish("7"), std::nullopt);
  EXPECT_EQ(q.finish("nobody"), std::nullopt);
  EXPECT_EQ(q.lanes(), 0u);
  const SetupCounts c = q.counts();
  EXPECT_EQ(c.inFlight, 0);
  EXPECT_EQ(c.waiting, 0);
  EXPECT_EQ(c.waitedTotal, 1);
}

// Waiting requests run out in arrival order, each at its own time: they
// leave the queue without a set-up ending, the lane's one sweep is told when
// the next runs out, and once nothing waits the sweep ends and an idle lane
// goes away.
TEST(SetupQueue, WaitingRequestsExpireInOrderUnderOneSweep) {
  using Q = SetupQueue<int>;
  const Q::Clock::time_point t0{};
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  Q q(1);
  EXPECT_EQ(q.admit("t", 0, at(8)), 0);
  EXPECT_FALSE(q.claimSweep("t"));  // nothing waits
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(q.admit("t", i, at(8 + i)));
  EXPECT_TRUE(q.claimSweep("t"));
  EXPECT_FALSE(q.claimSweep("t"));  // swept already
  Q::Expired e = q.expire("t", at(5));
  EXPECT_TRUE(e.gone.empty());
  EXPECT_EQ(e.next, at(9));
  e = q.expire("t", at(10));
  EXPECT_EQ(e.gone, (std::vector<int>{1, 2}));
  EXPECT_EQ(e.next, at(11));
  EXPECT_EQ(q.counts().waiting, 1);
  // The set-up in flight ends: the last waiting request takes its place.
  EXPECT_EQ(q.finish("t"), 3);
  e = q.expire("t", at(12));
  EXPECT_TRUE(e.gone.empty());
  EXPECT_FALSE(e.next);
  EXPECT_EQ(q.lanes(), 1u);  // a set-up still runs
  EXPECT_EQ(q.finish("t"), std::nullopt);
  EXPECT_EQ(q.lanes(), 0u);
  const SetupCounts c = q.counts();
  EXPECT_EQ(c.inFlight, 0);
  EXPECT_EQ(c.waiting, 0);
  EXPECT_EQ(c.waitedTotal, 3);
}

// A lane whose set-ups have all ended stays while its sweep is under way,
// so that the sweep never meets a new lane of the same name as its own.
TEST(SetupQueue, ALaneOutlivesItsSetupsUntilItsSweepEnds) {
  SetupQueue<int> q(1);
  const auto later = SetupQueue<int>::Clock::now() + std::chrono::hours(1);
  q.admit("t", 0, later);
  q.admit("t", 1, later);
  ASSERT_TRUE(q.claimSweep("t"));
  EXPECT_EQ(q.finish("t"), 1);
  EXPECT_EQ(q.finish("t"), std::nullopt);
  EXPECT_EQ(q.lanes(), 1u);
  EXPECT_EQ(q.admit("t", 2, later), 2);
  EXPECT_EQ(q.finish("t"), std::nullopt);
  EXPECT_EQ(q.lanes(), 1u);
  EXPECT_FALSE(q.expire("t", SetupQueue<int>::Clock::now()).next);
  EXPECT_EQ(q.lanes(), 0u);
}

}  // namespace
}  // namespace kestrune
