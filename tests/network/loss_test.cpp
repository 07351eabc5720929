// Random loss on the server's path (a 100 Mbit/s uplink) for two minutes,
// under heartbeats, a
// bulk stream, request/response traffic and a UDP session through tunnels:
// no false reconnect, every byte intact, datagrams whole and in order, and
// the tunnel's bulk rate beside a direct TCP stream over the same path.
#include <gtest/gtest.h>

#include "forward_fixture.h"
#include "lab.h"

namespace kestrune::test {
namespace {

constexpr auto kRun = 120s;
constexpr auto kRound = 10s;  // one bulk measurement, direct and tunnelled in turn

struct Bulk {
  uint64_t bytes = 0;
  bool intact = true;
};

// `kRound` of pattern bytes from `from` to a reader; what the reader got.
Bulk Stream(asio::io_context& io, const std::string& senderNs, int port, const std::string& host,
            const std::function<StreamCheck(tcp::socket&)>& read) {
  tcp::socket s = ConnectIn(io, senderNs, port, host);
  std::atomic<bool> stop{false};
  std::thread t([&] { SendPattern(s, stop); });
  std::this_thread::sleep_for(kRound);
  stop = true;
  t.join();
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  StreamCheck got = read(s);
  return {got.bytes, got.intact};
}

void LossScenario(int percent) {
  Lab lab(Format("l%d", percent));
  // An uplink of 100 Mbit/s: both bulk streams meet the path's limits, not
  // the machine's, which on a bare veth would measure only the CPU cost of
  // the two relays.
  ASSERT_EQ(lab.in(lab.clientNs(), "tc qdisc add dev " + lab.clientIf() +
                                       " root tbf rate 100mbit burst 256kbit latency 50ms"),
            0);
  std::atomic<bool> roundOver{false};
  std::mutex mu;
  StreamCheck direct, tunnelled;
  NsService echo(lab.clientNs(), 9001, Echo);
  NsUdpEcho udpEcho(lab.clientNs(), 9003);
  // The tunnel's bulk: the local source sends until the public reader is
  // done; the direct stream goes from the client's namespace to a reader
  // at the server's address.
  NsService source(lab.clientNs(), 9004, [&](tcp::socket& s) {
    SendPattern(s, roundOver);
    s.close();
  });
  NsService directSink(
      lab.serverNs(), 9100,
      [&](tcp::socket& s) {
        StreamCheck c = ReceivePattern(s);
        std::lock_guard lk(mu);
        direct = c;
        s.close();
      },
      "198.18.0.2");
  Lab::Online run =
      lab.startOnline({Forward("echo", "tcp", 9001, 8001), Forward("up", "tcp", 9004, 8004),
                       Forward("dgram", "udp", 9003, 8003)});
  ASSERT_TRUE(run.client);
  auto& server = run.server;
  auto& client = run.client;
  ASSERT_TRUE(server->waitMessage("heartbeat", 10s));
  const int heartbeatsBefore = server->count("heartbeat");

  const int loss = lab.lose(percent);
  const auto start = Clock::now();
  std::atomic<bool> over{false};
  std::atomic<int> trips{0}, failedTrips{0};
  std::thread requests([&] {
    asio::io_context io;
    while (!over) {
      tcp::socket s = ConnectIn(io, lab.serverNs(), 8001);
      for (int i = 0; i < 20 && !over; ++i) {
        (RoundTrip(s, 1 + size_t(i) * 997 % 16384) ? trips : failedTrips)++;
      }
    }
  });
  UdpTalk talk(lab.serverNs(), 8003, 20ms);

  asio::io_context io;
  uint64_t directBytes = 0, tunnelBytes = 0;
  int rounds = 0;
  bool intact = true;
  while (Clock::now() - start + 2 * kRound <= kRun) {
    Bulk d = Stream(io, lab.clientNs(), 9100, "198.18.0.2", [&](tcp::socket&) {
      WaitFor(
          [&] {
            std::lock_guard lk(mu);
            return direct.bytes > 0;
          },
          60s);
      std::lock_guard lk(mu);
      StreamCheck c = direct;
      direct = {};
      return c;
    });
    roundOver = false;
    tcp::socket user = ConnectIn(io, lab.serverNs(), 8004);
    StreamCheck t;
    std::thread reader([&] { ReceivePattern(user, t); });
    std::this_thread::sleep_for(kRound);
    ::shutdown(user.native_handle(), SHUT_RDWR);
    reader.join();
    roundOver = true;
    ++rounds;
    directBytes += d.bytes;
    tunnelBytes += t.bytes;
    intact = intact && d.intact && t.intact;
  }
  std::this_thread::sleep_until(start + kRun);
  over = true;
  requests.join();
  talk.stop();
  lab.unblock(loss);

  const double secs = rounds * std::chrono::duration<double>(kRound).count();
  char rates[160];
  std::snprintf(rates, sizeof rates, "direct %.1f Mbit/s, tunnel %.1f Mbit/s, ratio %.2f",
                double(directBytes) * 8 / secs / 1e6, double(tunnelBytes) * 8 / secs / 1e6,
                directBytes ? double(tunnelBytes) / double(directBytes) : 0.0);
  Figure("bulk at " + std::to_string(percent) + "% loss", rates);
  Figure("request/response round trips",
         std::to_string(trips) + " ok, " + std::to_string(failedTrips) + " failed");
  Figure("datagrams",
         std::to_string(talk.sent()) + " sent, " + std::to_string(talk.back()) + " back");
  Figure("heartbeats during the loss",
         std::to_string(server->count("heartbeat") - heartbeatsBefore));
  Figure("false reconnects", std::to_string(client->countStdout("连接中断")));
  EXPECT_EQ(client->countStdout("连接中断"), 0u) << client->out();
  EXPECT_EQ(server->connections(), 1);
  EXPECT_TRUE(intact);
  EXPECT_GT(tunnelBytes, 0u);
  EXPECT_EQ(failedTrips, 0);
  EXPECT_GT(trips, 0);
  EXPECT_TRUE(talk.intactInOrder());
  EXPECT_GT(talk.back(), 0u);
}

TEST(Network, FivePercentLossForTwoMinutes) {
  KESTRUNE_NEED_NAMESPACES();
  LossScenario(5);
}

TEST(Network, TwentyPercentLossForTwoMinutes) {
  KESTRUNE_NEED_NAMESPACES();
  LossScenario(20);
}

}  // namespace
}  // namespace kestrune::test
