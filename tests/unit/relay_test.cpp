#include "forward/relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "forward/forward_common.h"
#include "forward/pipe_pool.h"
#include "relay_exchange.h"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::BothWays;
using test::Exchange;
using test::HalfCloseThenTheOtherWay;
using test::OpenSockets;
using test::Pattern;
using test::Reset;
using test::SmallMessagesPassBothWays;
using test::WaitEnded;

// A relay on its own I/O thread between two loopback connections: the test
// plays the server on `pub` (the far end of the data channel) and the local
// target on `target` (the far end of the local connection).
struct RelayRun {
  explicit RelayRun(int pipeBytes, const PipeSource& pipes = kPooledPipes) {
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket local(io), data(io);
    local.connect(acc.local_endpoint());
    acc.accept(target);
    data.connect(acc.local_endpoint());
    acc.accept(pub);
    entry = std::make_shared<LocalTunnel>();
    CountStart(*entry);
    // Pipes are per thread: the size is set on the relay's own thread.
    asio::post(io, [this, pipeBytes, &pipes, l = std::move(local), d = std::move(data)]() mutable {
      SetPipeBytes(pipeBytes);
      KernelPipe p = AcquirePipe();
      pipeSize = p.size;
      ReleasePipe(p, true);
      StartRelay(entry, std::move(l), std::move(d), pipes);
    });
    thread = std::thread([this] { io.run(); });
  }
  ~RelayRun() {
    io.stop();
    thread.join();
  }

  asio::io_context io;
  tcp::socket target{io}, pub{io};
  std::shared_ptr<LocalTunnel> entry;
  int pipeSize = 0;
  std::thread thread;
};

// Bulk transfers splice through a pipe; its size (the largest allowed, or the
// kernel's default when it refuses the resize) changes only how much one
// splice moves, never what arrives or what is counted.
TEST(Relay, CarriesBulkBothWaysWhateverSizeThePipeGets) {
  const size_t sizes[] = {8 << 20, 100000};
  for (int pipeBytes : {1 << 20, INT_MAX}) {
    SCOPED_TRACE(pipeBytes);
    RelayRun run(pipeBytes);
    const auto in = Pattern(sizes[0], 1), out = Pattern(sizes[1], 2);
    Exchange(run.pub, run.target, in, out);
    WaitEnded(*run.entry);
    if (pipeBytes == INT_MAX) {
      EXPECT_GT(run.pipeSize, 0);
      EXPECT_LE(run.pipeSize, 1 << 20);
    }
    EXPECT_EQ(run.entry->inBytes.load(), int64_t(in.size()));
    EXPECT_EQ(run.entry->outBytes.load(), int64_t(out.size()));
    EXPECT_EQ(run.entry->activeConns.load(), 0);
    EXPECT_GT(run.entry->lastActive.load(), 0);
  }
}

// A direction's bytes count only once it ends; the connection stays open as
// long as the other direction does.
TEST(Relay, HalfCloseKeepsTheOtherDirectionAndCountsAtEachEnd) {
  RelayRun run(1 << 20);
  HalfCloseThenTheOtherWay(run.pub, run.target, *run.entry);
}

// A bulk direction that waited for a destination that did not read keeps its
// source quiet meanwhile; once the destination drains, the source must wake
// the relay again for a single byte, both ways.
TEST(Relay, SmallMessagesPassAfterADestinationStalledABulkTransfer) {
  RelayRun run(1 << 20);
  const auto bulk = Pattern(64 << 20, 4);
  auto send = std::async(std::launch::async, [&] { asio::write(run.pub, asio::buffer(bulk)); });
  // The target reads nothing for a while: the relay fills its pipe and the
  // local connection, then waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<char> got(bulk.size());
  asio::read(run.target, asio::buffer(got));
  send.get();
  EXPECT_TRUE(got == bulk);

  SmallMessagesPassBothWays(run.pub, run.target);
}

// Pipe sources in place of the thread's pool, for the fallbacks: each counts
// what the relay asked for and gave back.
std::atomic<int> asked{0}, givenBack{0};

void GiveBack(KernelPipe p, bool) {
  ::close(p.rd);
  ::close(p.wr);
  givenBack.fetch_add(1);
}

// Nothing to be had, as when the process is out of descriptors.
KernelPipe NoPipe() {
  asked.fetch_add(1);
  return {};
}

// Two ends of a socket pair in place of a pipe: splice refuses them
// (EINVAL), as it refuses any two descriptors of which neither is a pipe.
KernelPipe SocketsForAPipe() {
  asked.fetch_add(1);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {fds[0], fds[1], 64 * 1024};
}

// A real pipe to splice into whose reading end is a socket: bytes go in,
// but splice refuses to take them out, so the relay must read them back. A
// thread of the test carries them from the pipe to that socket.
KernelPipe PipeIntoASocket() {
  asked.fetch_add(1);
  int pipeFds[2], sockFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockFds) != 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return {};
  }
  std::thread([from = pipeFds[0], to = sockFds[1]] {
    while (::splice(from, nullptr, to, nullptr, 64 * 1024, 0) > 0) {
    }
    ::close(from);
    ::close(to);
  }).detach();
  return {sockFds[0], pipeFds[1], 64 * 1024};
}

// Bulk bytes go through user space when splice is not to be had: whatever
// the pipe source gives, every byte arrives and is counted. A direction asks
// for a pipe once, when it first goes bulk, gives back what it got, and
// copies from then on.
TEST(Relay, CarriesBulkWithoutSplice) {
  struct Case {
    const char* name;
    PipeSource pipes;
    bool givesPipes;
  };
  const Case cases[] = {
      {"no pipe to be had", {NoPipe, GiveBack}, false},
      {"splice into the pipe refused", {SocketsForAPipe, GiveBack}, true},
      {"splice out of the pipe refused", {PipeIntoASocket, GiveBack}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked = 0;
    givenBack = 0;
    RelayRun run(1 << 20, c.pipes);
    const auto in = Pattern(8 << 20, 5), out = Pattern(1 << 20, 6);
    Exchange(run.pub, run.target, in, out);
    WaitEnded(*run.entry);
    EXPECT_EQ(run.entry->inBytes.load(), int64_t(in.size()));
    EXPECT_EQ(run.entry->outBytes.load(), int64_t(out.size()));
    EXPECT_EQ(run.entry->activeConns.load(), 0);
    EXPECT_GE(asked.load(), 1);
    EXPECT_LE(asked.load(), 2);
    EXPECT_EQ(givenBack.load(), c.givesPipes ? asked.load() : 0);
  }
}

// However the ends come (both at once, or one side reset while the other is
// idle), the relay ends once: counted out once, each direction's bytes
// counted, both of its sockets closed; whether the connection only carried
// a few bytes (its sockets still on the reactor) or bulk both ways (their
// sources moved to the relay's own poll).
TEST(Relay, EndsOnceWhicheverWayTheEndsCome) {
  enum class Ends { BothAtOnce, TargetReset, ServerReset };
  const std::pair<const char*, Ends> cases[] = {
      {"both sides end at once", Ends::BothAtOnce},
      {"the target resets, the server speaks last", Ends::TargetReset},
      {"the server resets, the target speaks last", Ends::ServerReset},
  };
  const std::vector<char> hi{'h', 'i'};
  for (const auto& [name, ends] : cases) {
    for (const auto& before : {hi, Pattern(16 << 20, 7)}) {
      SCOPED_TRACE(name);
      SCOPED_TRACE(before.size());
      RelayRun run(1 << 20);
      BothWays(run.pub, run.target, before);
      // The relay holds two descriptors now; a reset closes one of the test's.
      const int after = OpenSockets() - 2 - (ends == Ends::BothAtOnce ? 0 : 1);
      char c;
      boost::system::error_code ec;
      switch (ends) {
        case Ends::BothAtOnce:
          run.pub.shutdown(tcp::socket::shutdown_send);
          run.target.shutdown(tcp::socket::shutdown_send);
          EXPECT_EQ(run.pub.read_some(asio::buffer(&c, 1), ec), 0u);
          EXPECT_EQ(run.target.read_some(asio::buffer(&c, 1), ec), 0u);
          break;
        case Ends::TargetReset:
        case Ends::ServerReset: {
          tcp::socket& gone = ends == Ends::TargetReset ? run.target : run.pub;
          tcp::socket& last = ends == Ends::TargetReset ? run.pub : run.target;
          Reset(gone);
          // The reset side's direction ends and passes the end on; the other
          // ends when what it carries can no longer be delivered.
          EXPECT_EQ(last.read_some(asio::buffer(&c, 1), ec), 0u);
          EXPECT_EQ(ec, asio::error::eof);
          asio::write(last, asio::buffer(hi));
          break;
        }
      }
      WaitEnded(*run.entry);
      EXPECT_EQ(run.entry->activeConns.load(), 0);
      EXPECT_EQ(run.entry->inBytes.load(), int64_t(before.size()));
      if (ends != Ends::ServerReset) {
        EXPECT_EQ(run.entry->outBytes.load(), int64_t(before.size()));
      }
      for (int i = 0; i < 200 && OpenSockets() > after; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(OpenSockets(), after);
    }
  }
}

}  // namespace
}  // namespace kestrune
