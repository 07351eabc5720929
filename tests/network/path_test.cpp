// How the client finds the server: a name with a dead IPv6 path, a name
// that moves to another address, a start before the network is there.
#include <gtest/gtest.h>

#include "forward_fixture.h"
#include "lab.h"

namespace kestrune::test {
namespace {

const std::string kOnline = "已连接到服务端 server.test:7000（数据端口 7001）";

// The peer address of the server's established control connection.
std::string ControlPeer(Lab& lab) {
  std::string out;
  lab.in(lab.serverNs(), "ss -Htn state established \"( sport = :7000 )\"", &out);
  return out;
}

TEST(Network, DualStackWithADeadIPv6PathIsOnlineAtOnce) {
  KESTRUNE_NEED_NAMESPACES();
  Lab lab("ds");
  lab.setServerAddresses({"fd52:18::2", "198.18.0.2"});
  auto server = lab.startServer();
  ASSERT_TRUE(server->ok());
  const int hole = lab.block("meta nfproto ipv6 drop");
  const auto start = Clock::now();
  auto client = lab.startClient({});
  ASSERT_TRUE(Logged(*client, kOnline, 20s));
  Figure("online after the start with IPv6 blackholed", Secs(Since(start)));
  // The first attempt made it, over IPv4, long before its 10 s limit.
  EXPECT_EQ(client->countStdout("连接中断"), 0u) << client->out();
  EXPECT_NE(ControlPeer(lab).find("198.18.0.1"), std::string::npos) << ControlPeer(lab);

  // IPv6 is taken when it works: the next session goes over it.
  lab.unblock(hole);
  ASSERT_TRUE(server->kick("move"));
  ASSERT_TRUE(server->waitConnections(2, 15s));
  ASSERT_TRUE(WaitFor([&] { return client->countStdout(kOnline) == 2; }, 10s));
  EXPECT_NE(ControlPeer(lab).find("fd52:18::1"), std::string::npos) << ControlPeer(lab);
}

// The server's name now resolves to an address in another namespace: the
// next attempt goes there, since the name is looked up on every attempt.
TEST(Network, ServerThatMovesIsFoundAtTheNextAttempt) {
  KESTRUNE_NEED_NAMESPACES();
  Lab lab("mv");
  const std::string third = lab.addThird();
  lab.setServerAddresses({"198.18.0.2"});
  auto first = lab.startServer();
  ASSERT_TRUE(first->ok());
  auto client = lab.startClient({});
  ASSERT_TRUE(Logged(*client, kOnline, 20s));

  auto moved = lab.startServer({}, third);
  ASSERT_TRUE(moved->ok());
  lab.setServerAddresses({"198.18.1.2"});
  first.reset();
  const auto ended = WhenLogged(*client, "[WARN ] 连接中断：控制连接已断开", 1, 20s);
  ASSERT_NE(ended, Clock::time_point::max()) << client->out();
  ASSERT_NE(WhenLogged(*client, kOnline, 2, 20s), Clock::time_point::max()) << client->out();
  Figure("online at the new address after the session ended", Secs(Since(ended)));
  EXPECT_EQ(moved->connections(), 1);
  EXPECT_EQ(client->countStdout("连接中断"), 1u) << client->out();
}

// Started before the network: the name does not resolve and there is no
// route. The client keeps trying on its schedule and says why, and is
// online at the first attempt after the name and the route appear.
TEST(Network, StartWithoutNetworkComesOnlineWhenItAppears) {
  KESTRUNE_NEED_NAMESPACES();
  Lab lab("nn", false);
  auto server = lab.startServer();
  ASSERT_TRUE(server->ok());
  auto client = lab.startClient({});
  const std::string failed = "[WARN ] 连接中断：无法连接服务端 server.test:7000：";
  // Attempts at 0, 3 and 9 s.
  ASSERT_NE(WhenLogged(*client, failed, 3, 30s), Clock::time_point::max()) << client->out();
  EXPECT_TRUE(client->running());
  const std::string out = client->out();
  const size_t at = out.find(failed);
  Figure("what the log says without a network", out.substr(at, out.find('\n', at) - at));

  const size_t failures = client->countStdout("连接中断");
  lab.connectClient();
  lab.setServerAddresses({"198.18.0.2"});
  const auto appeared = Clock::now();
  // The next attempt comes at most 12 s later (the fourth delay).
  ASSERT_NE(WhenLogged(*client, kOnline, 1, 20s), Clock::time_point::max()) << client->out();
  Figure("online after the network appeared", Secs(Since(appeared)));
  EXPECT_EQ(client->countStdout("连接中断"), failures) << client->out();
}

// A reset on the control connection: one reconnect on the schedule, the
// tunnels registered again; a forwarded connection already running goes on.
TEST(Network, ResetControlConnectionReconnectsOnceAndSparesForwarding) {
  KESTRUNE_NEED_NAMESPACES();
  Lab lab("rs");
  lab.setServerAddresses({"198.18.0.2"});
  NsService echo(lab.clientNs(), 9001, Echo);
  auto server = lab.startServer();
  ASSERT_TRUE(server->ok());
  const TunnelDef t = Forward("echo", "tcp", 9001, 8001);
  auto client = lab.startClient({t});
  ASSERT_TRUE(Logged(*client, "隧道 echo 注册成功", 20s));
  asio::io_context io;
  tcp::socket user = ConnectIn(io, lab.serverNs(), 8001);
  ASSERT_TRUE(RoundTrip(user, 4096));

  const int rst = lab.block("tcp dport 7000 reject with tcp reset");
  const auto cut = WhenLogged(*client, "[WARN ] 连接中断：控制连接已断开", 1, 20s);
  lab.unblock(rst);
  ASSERT_NE(cut, Clock::time_point::max()) << client->out();
  ASSERT_NE(WhenLogged(*client, "隧道 echo 注册成功", 2, 20s), Clock::time_point::max());
  Figure("registered again after the reset", Secs(Since(cut)));
  Figure("log line", LineOf(*client, "[WARN ]"));
  EXPECT_TRUE(RoundTrip(user, 4096));  // the same forwarded connection
  EXPECT_EQ(client->countStdout("连接中断"), 1u) << client->out();
  EXPECT_EQ(server->count("register"), 2);
}

// The server killed and started again 10 s later, three times: online at
// the first attempt after it listens, one registration per session, no
// duplicate rows, descriptors and threads flat.
TEST(Network, RestartedServerIsBackAtTheFirstAttemptAfterItListens) {
  KESTRUNE_NEED_NAMESPACES();
  Lab lab("rr");
  NsService echo(lab.clientNs(), 9001, Echo);
  const TunnelDef t = Forward("echo", "tcp", 9001, 8001);
  Lab::Online run = lab.startOnline({t});
  ASSERT_TRUE(run.client);
  auto& server = run.server;
  auto& client = run.client;
  std::this_thread::sleep_for(2s);
  const Usage base = UsageOf(client->pid());
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    server.reset();
    const auto killed = Clock::now();
    std::this_thread::sleep_for(10s);
    server = lab.startServer();
    ASSERT_TRUE(server->ok());
    const auto listening = Clock::now();
    const size_t failures = client->countStdout("连接中断");
    const auto back = WhenLogged(*client, "隧道 echo 注册成功", size_t(round) + 1, 30s);
    ASSERT_NE(back, Clock::time_point::max()) << client->out();
    Figure("round " + std::to_string(round) + ": back after the server listens",
           Secs(std::chrono::duration<double>(back - listening).count()) + " (down " +
               Secs(std::chrono::duration<double>(listening - killed).count()) + ")");
    EXPECT_EQ(client->countStdout("连接中断"), failures) << "an attempt failed after the listen";
    EXPECT_EQ(server->count("register"), 1);
    EXPECT_EQ(StatusTunnels(lab.clientNs()), std::vector<std::string>{"echo"});
    asio::io_context io;
    tcp::socket user = ConnectIn(io, lab.serverNs(), 8001);
    EXPECT_TRUE(RoundTrip(user, 4096));
  }
  Figure("log lines of a restart",
         LineOf(*client, "控制连接已断开") + " / " + LineOf(*client, "无法连接服务端"));
  EXPECT_TRUE(BackAtBaseline(client->pid(), base));
}

}  // namespace
}  // namespace kestrune::test
