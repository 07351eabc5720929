// A receiver that is alive but stops reading for two minutes keeps its
// forwarded connection: the peer answers every window probe, so its closed
// window is no dead path.
#include <gtest/gtest.h>

#include "forward_fixture.h"
#include "lab.h"

namespace kestrune::test {
namespace {

constexpr uint64_t kBytes = 32 << 20;  // per stream
constexpr uint64_t kBeforePause = 1 << 20;
constexpr auto kPause = 120s;

// Reads a little, stops reading for the pause, then reads the rest.
StreamCheck ReadWithPause(tcp::socket& s) {
  StreamCheck c;
  ReceivePattern(s, c, kBeforePause);
  std::this_thread::sleep_for(kPause);
  ReceivePattern(s, c);
  return c;
}

TEST(Network, ReceiverWithItsWindowClosedForTwoMinutesIsNotCut) {
  KESTRUNE_NEED_NAMESPACES();
  Lab lab("wz");
  std::atomic<bool> never{false};
  StreamCheck atLocal, atPublic;
  // Downstream: the local target pauses. Upstream: the public user does.
  NsService reader(lab.clientNs(), 9002, [&](tcp::socket& s) {
    atLocal = ReadWithPause(s);
    s.close();
  });
  NsService source(lab.clientNs(), 9004, [&](tcp::socket& s) {
    SendPattern(s, never, kBytes);
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    ReceivePattern(s);
    s.close();
  });
  Lab::Online run =
      lab.startOnline({Forward("down", "tcp", 9002, 8002), Forward("up", "tcp", 9004, 8004)});
  ASSERT_TRUE(run.client);
  auto& server = run.server;
  auto& client = run.client;

  asio::io_context io;
  tcp::socket down = ConnectIn(io, lab.serverNs(), 8002);
  tcp::socket up = ConnectIn(io, lab.serverNs(), 8004);
  // Reads may wait out the whole pause.
  timeval patient{int(kPause.count()) + 60, 0};
  for (auto* s : {&down, &up}) {
    ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
  }
  const auto start = Clock::now();
  std::thread sender([&] {
    SendPattern(down, never, kBytes);
    boost::system::error_code ec;
    down.shutdown(tcp::socket::shutdown_send, ec);
    ReceivePattern(down);
  });
  std::thread receiver([&] {
    atPublic = ReadWithPause(up);
    up.close();
  });
  sender.join();
  receiver.join();
  Figure("both streams done after a pause of 120 s", Secs(Since(start)));
  EXPECT_EQ(atLocal.bytes, kBytes);
  EXPECT_TRUE(atLocal.intact);
  EXPECT_EQ(atPublic.bytes, kBytes);
  EXPECT_TRUE(atPublic.intact);
  EXPECT_EQ(client->countStdout("连接中断"), 0u) << client->out();
  EXPECT_EQ(server->connections(), 1);
}

}  // namespace
}  // namespace kestrune::test
