#include "client/setup_queue.h"

#include <gtest/gtest.h>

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
    if (auto now = q.admit(i)) started.push_back(*now);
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
    if (auto next = q.finish()) started.push_back(*next);
    EXPECT_LE(q.counts().inFlight, 3);
  }
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  c = q.counts();
  EXPECT_EQ(c.inFlight, 0);
  EXPECT_EQ(c.waiting, 0);
  EXPECT_EQ(c.waitedTotal, 7);
  // Once the queue is empty, a new request starts at once again.
  EXPECT_EQ(q.admit(42), 42);
  EXPECT_EQ(q.counts().inFlight, 1);
}

TEST(SetupQueue, ALimitBelowOneStillLetsOneRun) {
  SetupQueue<std::string> q(0);
  EXPECT_EQ(q.admit("a"), "a");
  EXPECT_FALSE(q.admit("b"));
  EXPECT_EQ(q.finish(), "b");
  EXPECT_FALSE(q.finish());
  EXPECT_EQ(q.counts().inFlight, 0);
}

}  // namespace
}  // namespace kestrune
