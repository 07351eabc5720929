// A slow uplink saturated by an upload, and a link that keeps going down
// and up.
#include <gtest/gtest.h>

#include "forward_fixture.h"
#include "lab.h"

namespace kestrune::test {
namespace {

std::string Ms(std::chrono::milliseconds d) {
  return std::to_string(d.count()) + " ms";
}

// 2 Mbit/s out of the client's namespace, an upload through one tunnel for
// two minutes: the heartbeat goes on, nothing reconnects, the console stays
// quick and a second tunnel's small requests still get through.
TEST(Network, SaturatedSlowUplinkKeepsTheSession) {
  KESTRUNE_NEED_NAMESPACES();
  Lab lab("sl");
  // The shaper sits on the client's outgoing side, so the upload, the heartbeats and the small
  // replies all compete for the same 2 Mbit/s; traffic towards the client is not slowed by it.
  ASSERT_EQ(lab.in(lab.clientNs(), "tc qdisc add dev " + lab.clientIf() +
                                       " root tbf rate 2mbit burst 32kbit latency 400ms"),
            0);
  // Declared before the service whose handler holds a reference to it, so it is destroyed after
  // that service.
  std::atomic<bool> over{false};
  NsService echo(lab.clientNs(), 9001, Echo);
  NsService source(lab.clientNs(), 9004, [&](tcp::socket& s) {
    SendPattern(s, over);
    s.close();
  });
  Lab::Online run =
      lab.startOnline({Forward("echo", "tcp", 9001, 8001), Forward("up", "tcp", 9004, 8004)});
  ASSERT_TRUE(run.client);
  auto& server = run.server;
  auto& client = run.client;
  // The count starts from a session that has already sent a heartbeat, so the final comparison
  // needs at least one more to arrive under load.
  ASSERT_TRUE(server->waitMessage("heartbeat", 10s));
  const int heartbeatsBefore = server->count("heartbeat");

  asio::io_context io;
  tcp::socket up = ConnectIn(io, lab.serverNs(), 8004);
  StreamCheck got;
  // Reading on its own thread keeps the upload draining while the loop below measures; `got` is
  // looked at only after the join.
  std::thread reader([&] { ReceivePattern(up, got); });
  tcp::socket small = ConnectIn(io, lab.serverNs(), 8001);
  std::chrono::milliseconds consoleWorst{0}, requestWorst{0};
  int consoleFailed = 0, requestsFailed = 0, requests = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < 120s) {
    std::this_thread::sleep_for(1s);
    std::chrono::milliseconds took{0};
    // An empty answer counts as a failure, and its time still enters the worst case.
    if (ConsoleStatus(lab.clientNs(), &took).empty()) ++consoleFailed;
    consoleWorst = std::max(consoleWorst, took);
    const auto asked = Clock::now();
    ++requests;
    if (!RoundTrip(small, 200)) ++requestsFailed;
    requestWorst = std::max(
        requestWorst, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
  }
  // The flag goes first so that the sender can stop; the shutdown then ends a read the reader is
  // blocked in, without closing the socket under that thread. Without it the join could wait on.
  over = true;
  ::shutdown(up.native_handle(), SHUT_RDWR);
  reader.join();

  char rate[64];
  // Bytes to megabits per second: 27,000,000 bytes * 8 / 120 / 1e6 prints 1.80.
  std::snprintf(rate, sizeof rate, "%.2f Mbit/s", double(got.bytes) * 8 / 120 / 1e6);
  Figure("upload through the tunnel", rate);
  Figure("heartbeats in 120 s", std::to_string(server->count("heartbeat") - heartbeatsBefore));
  Figure("slowest console answer", Ms(consoleWorst));
  Figure("slowest small request on the second tunnel", Ms(requestWorst));
  Figure("false reconnects", std::to_string(client->countStdout("连接中断")));
  EXPECT_EQ(client->countStdout("连接中断"), 0u) << client->out();
  EXPECT_EQ(server->connections(), 1);
  EXPECT_GT(server->count("heartbeat"), heartbeatsBefore);
  EXPECT_TRUE(got.intact);
  EXPECT_EQ(consoleFailed, 0);
  EXPECT_EQ(requestsFailed, 0) << requests << " requests";
}

// The client's link down 5 s and up 5 s, ten times: it ends online with its
// tunnel registered, descriptors and memory where they were.
TEST(Network, FlappingLinkEndsOnlineAtBaseline) {
  KESTRUNE_NEED_NAMESPACES();
  Lab lab("fl");
  NsService echo(lab.clientNs(), 9001, Echo);
  Lab::Online run = lab.startOnline({Forward("echo", "tcp", 9001, 8001)});
  ASSERT_TRUE(run.client);
  auto& client = run.client;
  std::this_thread::sleep_for(3s);
  const Usage base = UsageOf(client->pid());
  // Each pass takes at least 10 s and ends with the link up, so the checks start after about 100 s
  // with 5 s of link behind them.
  for (int i = 0; i < 10; ++i) {
    lab.in(lab.clientNs(), "ip link set " + lab.clientIf() + " down");
    std::this_thread::sleep_for(5s);
    lab.in(lab.clientNs(), "ip link set " + lab.clientIf() + " up");
    std::this_thread::sleep_for(5s);
  }
  const size_t sessions = client->countStdout("隧道 echo 注册成功");
  EXPECT_TRUE(WaitFor(
      [&] {
        // One answer serves both searches, so online and registered hold at the same moment; with
        // a single tunnel, any registered entry is that one.
        const std::string st = ConsoleStatus(lab.clientNs());
        return st.find("\"state\":\"online\"") != std::string::npos &&
               st.find("\"registered\":true") != std::string::npos;
      },
      40s))
      << ConsoleStatus(lab.clientNs());
  asio::io_context io;
  tcp::socket user = ConnectIn(io, lab.serverNs(), 8001);
  EXPECT_TRUE(RoundTrip(user, 4096));
  // Closed before the baseline check, so that this connection's descriptors in the client can go
  // away.
  user.close();
  Figure("reconnects during the flapping", std::to_string(client->countStdout("连接中断")));
  Figure("sessions", std::to_string(sessions));
  EXPECT_TRUE(BackAtBaseline(client->pid(), base));
}

}  // namespace
}  // namespace kestrune::test
