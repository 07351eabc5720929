#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fault_fixture.h"

namespace kestrune::test {
namespace {

// Closes `s` with a reset instead of an orderly end.
void Reset(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

// Waits until the server has received `n` messages of `type` in all.
::testing::AssertionResult Received(TestServer& server, std::string_view type, int n,
                                    std::chrono::milliseconds limit = 30s) {
  int got = 0;
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if ((got = server.count(type)) >= n) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << got << " " << type << ", waited for " << n;
}

// Connections that break in the middle of a transfer, on either side, or
// stall for good on either side, take nothing with them but themselves.
TEST(FaultForward, BrokenAndStalledConnectionsCostOnlyThemselves) {
  LocalTCP resetting([](tcp::socket& s) {
    char buf[4096];
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    asio::write(s, asio::buffer(std::string(256 << 10, 'x')), ec);
    Reset(s);
  });
  // Accepts and never reads; holds the connection until the test ends.
  LocalTCP silent([](tcp::socket& s) {
    boost::system::error_code ec;
    s.wait(tcp::socket::wait_error, ec);
  });
  LocalTCP talker([](tcp::socket& s) {
    boost::system::error_code ec;
    const std::string chunk(64 << 10, 't');
    while (!ec) asio::write(s, asio::buffer(chunk), ec);
  });
  FaultRun run;
  run.start({}, {Tunnel("resetting", "tcp", Local(resetting.port)),
                 Tunnel("silent", "tcp", Local(silent.port)),
                 Tunnel("talker", "tcp", Local(talker.port))});
  ASSERT_TRUE(run.forwards());
  ASSERT_TRUE(run.consoleAnswers());
  const Usage base = run.usage();

  std::vector<tcp::socket> held;
  for (int round = 0; round < 5; ++round) {
    // The public end resets while sending.
    {
      auto tap = run.server.newConn("echo");
      ASSERT_TRUE(tap);
      tcp::socket s(run.io);
      s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(tap->port)});
      asio::write(s, asio::buffer(std::string(512 << 10, 'p')));
      Reset(s);
    }
    // The local target resets while sending.
    {
      auto tap = run.server.newConn("resetting");
      ASSERT_TRUE(tap);
      tcp::socket s(run.io);
      s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(tap->port)});
      asio::write(s, asio::buffer(std::string("go")));
      std::string got;
      boost::system::error_code ec;
      asio::read(s, asio::dynamic_buffer(got), ec);
      EXPECT_TRUE(ec) << "the reset should end the transfer";
    }
  }
  // A local target that accepts and never reads, fed from the public end
  // until the buffers are full.
  {
    auto tap = run.server.newConn("silent");
    ASSERT_TRUE(tap);
    tcp::socket& s = held.emplace_back(run.io);
    s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(tap->port)});
    s.non_blocking(true);
    const std::string chunk(64 << 10, 's');
    boost::system::error_code ec;
    for (int i = 0; i < 400 && ec != asio::error::would_block; ++i)
      s.write_some(asio::buffer(chunk), ec);
  }
  // A data channel nobody reads: the server's side of it is never relayed
  // while the local target talks without pause.
  ASSERT_TRUE(run.server.newConn("talker"));
  EXPECT_TRUE(run.forwards());
  EXPECT_TRUE(run.consoleAnswers());
  for (auto& s : held) Reset(s);
  held.clear();
  run.expectRecovered(base);
}

// What `ss` shows for the established TCP connections to 127.0.0.1:port,
// timers included.
std::string SocketsTo(int port) {
  std::string cmd = "ss -tnoH state established dst 127.0.0.1:" + std::to_string(port) + " 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Both sockets of a forwarded connection probe their peer when idle, so a
// peer that vanished is noticed instead of holding two descriptors forever.
TEST(FaultForward, ForwardedConnectionsProbeIdlePeers) {
  if (std::system("command -v ss >/dev/null") != 0) GTEST_SKIP() << "ss not installed (iproute2)";
  FaultRun run;
  run.start();
  auto tap = run.server.newConn("echo");
  ASSERT_TRUE(tap);
  tcp::socket s(run.io);
  s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(tap->port)});
  asio::write(s, asio::buffer(std::string("ping")));
  std::string back(4, '\0');
  asio::read(s, asio::buffer(back));
  ASSERT_EQ(back, "ping");
  // ss shows the timer that runs now: just after traffic that can still be
  // the retransmission timer, so look until the keepalive timer shows.
  auto probes = [](int port) {
    for (int i = 0; i < 40; ++i) {
      if (SocketsTo(port).find("timer:(keepalive") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(probes(run.echo.port)) << SocketsTo(run.echo.port);
  EXPECT_TRUE(probes(run.server.dataPort())) << SocketsTo(run.server.dataPort());
}

// Thousands of requests that fail at once (no such tunnel, a target that
// refuses) are each answered, and then leave nothing behind.
TEST(FaultForward, BurstsOfFailingRequestsAreAnsweredAndForgotten) {
  FaultRun run;
  run.start({}, {Tunnel("dead", "tcp", Local(ClosedPort()))});
  ASSERT_TRUE(run.forwards());
  ASSERT_TRUE(run.consoleAnswers());
  const Usage base = run.usage();
  const int before = run.server.count("connResult");
  ASSERT_TRUE(run.server.burst(2000, R"({"tunnel":"missing"})"));
  ASSERT_TRUE(run.server.burst(2000, R"({"tunnel":"dead"})"));
  EXPECT_TRUE(Received(run.server, "connResult", before + 4000));
  run.expectRecovered(base);
}

// After bursts the client gives the memory back: 2,000 console connections
// and a reload of 20,000 tunnels and back.
TEST(FaultForward, MemoryReturnsAfterBursts) {
  FaultRun run;
  run.start();
  ASSERT_TRUE(run.forwards());
  ASSERT_TRUE(run.consoleAnswers());
  const Usage base = run.usage();
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(run.consoleAnswers()) << i;
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) many += ",";
    many += R"({"name":"w)" + std::to_string(i) + R"(","type":"http","domain":"w)" +
            std::to_string(i) + R"(.example","localAddr":"127.0.0.1:80"})";
  }
  many += "]";
  int64_t seq = run.lastLogSeq();
  ASSERT_TRUE(run.server.reload(many));
  ASSERT_TRUE(run.logReaches(seq + 20000, 60s));
  ASSERT_TRUE(run.server.reload("[]"));
  run.expectRecovered(base);
}

}  // namespace
}  // namespace kestrune::test
