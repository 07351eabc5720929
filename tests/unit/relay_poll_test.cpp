#include "forward/relay_poll.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <vector>

namespace kestrune {
namespace {

// A member that only counts what the poll hands it.
struct Counting : PollMember {
  void ready(int, uint32_t) override { ++events; }
  void dropped() override { ++drops; }
  int events = 0;
  int drops = 0;
};

// Write ends of pipes: each one added for writing reports once.
struct Pipes {
  explicit Pipes(int n) {
    for (int i = 0; i < n; ++i) {
      int p[2];
      if (::pipe(p) != 0) break;
      fds.push_back(p[0]);
      fds.push_back(p[1]);
    }
  }
  ~Pipes() {
    for (int fd : fds) ::close(fd);
  }
  int writeEnd(int i) const { return fds[size_t(2 * i + 1)]; }
  std::vector<int> fds;
};

// Members adopted while a full batch's continuation is posted add no waits
// of their own: however many batches and adoptions come, the poll keeps one
// wait on its set, or one posted run, and never more.
TEST(RelayPoll, AdoptionsDuringAFullBatchKeepOneWait) {
  // The members outlive the poll, which drops those still adopted when it
  // goes.
  Counting first, late[3];
  boost::asio::io_context io;
  RelayPoll poll(io);
  constexpr int kFds = 150;  // more than two batches
  Pipes pipes(kFds);
  poll.adopt(&first);
  EXPECT_EQ(poll.pending(), 1);
  for (int i = 0; i < kFds; ++i) ASSERT_TRUE(poll.add(pipes.writeEnd(i), EPOLLOUT, &first, 0));
  // The wait completes and hands out one full batch; the rest is posted.
  ASSERT_GT(io.run_one(), 0u);
  EXPECT_EQ(first.events, 64);
  EXPECT_EQ(poll.pending(), 1);
  for (Counting& m : late) {
    poll.adopt(&m);
    EXPECT_EQ(poll.pending(), 1);
  }
  io.poll();
  EXPECT_EQ(first.events, kFds);
  EXPECT_EQ(poll.pending(), 1);
  // A later wake-up finds one wait, and leaves one.
  Pipes more(1);
  ASSERT_TRUE(poll.add(more.writeEnd(0), EPOLLOUT, &late[0], 0));
  io.poll();
  EXPECT_EQ(late[0].events, 1);
  EXPECT_EQ(poll.pending(), 1);
  poll.retire(&first);
  EXPECT_EQ(first.drops, 1);
}

}  // namespace
}  // namespace kestrune
