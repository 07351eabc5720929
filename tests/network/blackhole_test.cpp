// The server's path drops everything, without a reset: while idle, and
// while forwarded connections carry data.
#include <gtest/gtest.h>

#include "forward_fixture.h"
#include "lab.h"

namespace kestrune::test {
namespace {

const std::string kOnline = "已连接到服务端 server.test:7000（数据端口 7001）";
const std::string kCut = "[WARN ] 连接中断：控制连接已断开：";

double Between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

TEST(Network, BlackholeWhileIdleIsNoticedAndLeftAtTheNextAttempt) {
  KESTRUNE_NEED_NAMESPACES();
  Lab lab("bi");
  NsService echo(lab.clientNs(), 9001, Echo);
  Lab::Online run = lab.startOnline({Forward("echo", "tcp", 9001, 8001)});
  ASSERT_TRUE(run.client);
  auto& server = run.server;
  auto& client = run.client;
  // A few heartbeats answered: the server is known to answer them.
  ASSERT_TRUE(server->waitMessage("heartbeat", 10s));
  std::this_thread::sleep_for(2s);
  const Usage base = UsageOf(client->pid());

  const int hole = lab.block("drop");
  const auto start = Clock::now();
  const auto cut = WhenLogged(*client, kCut, 1, 60s);
  ASSERT_NE(cut, Clock::time_point::max()) << client->out();
  Figure("blackhole noticed after", Secs(Between(start, cut)));
  Figure("log line", LineOf(*client, kCut));

  // The path comes back while the client waits after its first failed
  // attempt; the next attempt gets through.
  const std::string failed = "[WARN ] 连接中断：无法连接服务端";
  ASSERT_NE(WhenLogged(*client, failed, 1, 40s), Clock::time_point::max()) << client->out();
  Figure("failed attempt during the blackhole", LineOf(*client, failed));
  lab.unblock(hole);
  const auto returned = Clock::now();
  const size_t failures = client->countStdout("连接中断");
  ASSERT_NE(WhenLogged(*client, "隧道 echo 注册成功", 2, 30s), Clock::time_point::max())
      << client->out();
  Figure("online again after the path returned", Secs(Since(returned)));
  EXPECT_EQ(client->countStdout("连接中断"), failures) << "an attempt failed after the return";
  EXPECT_EQ(server->count("register"), 2);  // once per session
  asio::io_context io;
  tcp::socket user = ConnectIn(io, lab.serverNs(), 8001);
  EXPECT_TRUE(RoundTrip(user, 4096));
  user.close();
  EXPECT_TRUE(BackAtBaseline(client->pid(), base));
}

// A server that never answers heartbeats gives no silence to go by: the
// heartbeats left unacknowledged end the session, within the control
// connection's send timeout after the first of them.
TEST(Network, BlackholeIsNoticedWithAServerThatNeverAnswersHeartbeats) {
  KESTRUNE_NEED_NAMESPACES();
  Lab lab("bq");
  NsService echo(lab.clientNs(), 9001, Echo);
  Lab::Online run =
      lab.startOnline({Forward("echo", "tcp", 9001, 8001)}, {"--heartbeat-resp", "off"});
  ASSERT_TRUE(run.client);
  ASSERT_TRUE(run.server->waitMessage("heartbeat", 10s));
  lab.block("drop");
  const auto start = Clock::now();
  const auto cut = WhenLogged(*run.client, kCut, 1, 60s);
  ASSERT_NE(cut, Clock::time_point::max()) << run.client->out();
  const double after = Between(start, cut);
  Figure("blackhole noticed without heartbeat answers after", Secs(after));
  Figure("log line", LineOf(*run.client, kCut));
  EXPECT_LT(after, 35.0);
}

// Forwarded TCP both ways and a UDP session while the path goes dark: their
// data channels and local connections end well before the kernel's own
// retransmission limit, and new connections forward once the path is back.
TEST(Network, BlackholeDuringTransfersFreesForwardedConnections) {
  KESTRUNE_NEED_NAMESPACES();
  Lab lab("bt");
  std::atomic<bool> stop{false};
  std::atomic<int> localEnded{0};
  Clock::time_point lastLocalEnd;
  std::mutex mu;
  auto ended = [&] {
    std::lock_guard lk(mu);
    lastLocalEnd = Clock::now();
    ++localEnded;
  };
  NsService echo(lab.clientNs(), 9001, Echo);
  // Local services close once their stream has ended, as applications do.
  NsService sink(lab.clientNs(), 9002, [&](tcp::socket& s) {
    ReceivePattern(s);
    ended();
    s.close();
  });
  NsService source(lab.clientNs(), 9004, [&](tcp::socket& s) {
    SendPattern(s, stop);
    ended();
    s.close();
  });
  NsUdpEcho udpEcho(lab.clientNs(), 9003);
  Lab::Online run =
      lab.startOnline({Forward("echo", "tcp", 9001, 8001), Forward("down", "tcp", 9002, 8002),
                       Forward("up", "tcp", 9004, 8004), Forward("dgram", "udp", 9003, 8003)});
  ASSERT_TRUE(run.client);
  auto& server = run.server;
  auto& client = run.client;
  ASSERT_TRUE(server->waitMessage("heartbeat", 10s));

  asio::io_context io;
  tcp::socket down = ConnectIn(io, lab.serverNs(), 8002);
  tcp::socket up = ConnectIn(io, lab.serverNs(), 8004);
  std::thread sender([&] { SendPattern(down, stop); });
  std::thread receiver([&] { ReceivePattern(up); });
  UdpTalk talk(lab.serverNs(), 8003, 10ms);
  ASSERT_TRUE(WaitFor([&] { return ActiveConns(lab.clientNs()) == 3 && talk.back() > 0; }, 15s));
  std::this_thread::sleep_for(2s);

  const int hole = lab.block("drop");
  const auto start = Clock::now();
  const bool freed = WaitFor([&] { return ActiveConns(lab.clientNs()) == 0; }, 60s, 200ms);
  const double freedAfter = Since(start);
  EXPECT_TRUE(freed) << ConsoleStatus(lab.clientNs());
  EXPECT_TRUE(WaitFor([&] { return localEnded == 2; }, 10s));
  Figure("forwarded connections (2 TCP, 1 UDP) freed after", Secs(freedAfter));
  {
    std::lock_guard lk(mu);
    Figure("local connections ended after", Secs(Between(start, lastLocalEnd)));
  }
  stop = true;
  talk.stop();
  ::shutdown(down.native_handle(), SHUT_RDWR);
  ::shutdown(up.native_handle(), SHUT_RDWR);
  sender.join();
  receiver.join();
  EXPECT_TRUE(talk.intactInOrder());

  lab.unblock(hole);
  ASSERT_NE(WhenLogged(*client, "隧道 echo 注册成功", 2, 40s), Clock::time_point::max())
      << client->out();
  tcp::socket user = ConnectIn(io, lab.serverNs(), 8001);
  EXPECT_TRUE(RoundTrip(user, 64 << 10));
}

}  // namespace
}  // namespace kestrune::test
