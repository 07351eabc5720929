#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fault_fixture.h"
#include "support/never_answers.h"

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

// The test waits, with dials to a target that never answers cut after a second.
std::string ShortDials(const char* localDial) {
  return std::string("KESTRUNE_TEST_TIMING=") + kTestTiming + ",localDial=" + localDial;
}

// The value of an unlabelled sample in a /metrics text; -1 when absent.
int64_t Sample(const std::string& text, const std::string& name) {
  const std::string key = "\n" + name + " ";
  const size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + key.size() - 1));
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
  // Forwarded sockets get their liveness settings at the first window
  // check after they start.
  run.start({std::string("KESTRUNE_TEST_TIMING=") + kTestTiming + ",windowCheck=200ms"});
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

// Five bursts in a row at a target that never answers (each dial waits out
// its limit) and at one that refuses: every request is answered, and each
// burst gives back what it took, so the last leaves no more behind than the
// first.
TEST(FaultForward, FiveBurstsInARowLeaveNothingBehind) {
  NeverAnswers never;
  FaultRun run;
  run.start({ShortDials("1s")}, {Tunnel("never", "tcp", Local(never.port)),
                                 Tunnel("refused", "tcp", Local(ClosedPort()))});
  ASSERT_TRUE(run.forwards());
  ASSERT_TRUE(run.consoleAnswers());
  const Usage base = run.usage();
  // What one burst may leave above the first burst's level: well below what
  // a burst's sockets, tasks and log lines took before they were bounded.
  constexpr long kGrowthKb = 2 * 1024;
  const struct {
    const char* tunnel;
    int requests;
  } kCases[] = {{"never", 1000}, {"refused", 2000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tunnel);
    const std::string fields = std::string(R"({"tunnel":")") + c.tunnel + R"("})";
    long first = 0;
    for (int burst = 1; burst <= 5; ++burst) {
      SCOPED_TRACE(burst);
      const int before = run.server.count("connResult");
      ASSERT_TRUE(run.server.burst(c.requests, fields));
      ASSERT_TRUE(Received(run.server, "connResult", before + c.requests, 60s));
      ASSERT_TRUE(run.settlesNear(base));
      if (burst == 1) {
        first = run.usage().rssKb;
        continue;
      }
      Usage now;
      for (int i = 0; i < 100 && (now = run.usage()).rssKb > first + kGrowthKb; ++i)
        std::this_thread::sleep_for(100ms);
#if !defined(__SANITIZE_ADDRESS__)
      EXPECT_LE(now.rssKb, first + kGrowthKb) << "after the first burst " << first << " kB";
#endif
    }
  }
  run.expectRecovered(base);
}

// More set-ups than run at once: the rest wait their turn, /metrics shows
// them waiting, and every request is still answered.
TEST(FaultForward, SetupsBeyondTheLimitWaitAndAreAllAnswered) {
  NeverAnswers never;
  FaultRun run;
  run.start({ShortDials("4s")}, {Tunnel("never", "tcp", Local(never.port))});
  ASSERT_TRUE(run.consoleAnswers());
  constexpr int kLimit = 256;  // set-ups the client runs at once
  constexpr int kRequests = 600;
  const int before = run.server.count("connResult");
  ASSERT_TRUE(run.server.burst(kRequests, R"({"tunnel":"never"})"));
  // While the first dials wait out their limit, the rest are queued.
  std::string text;
  bool queued = false;
  for (int i = 0; i < 200 && !queued; ++i) {
    text = run.console().send("GET", "/metrics").body;
    queued = Sample(text, "kestrune_forward_setups_in_flight") == kLimit &&
             Sample(text, "kestrune_forward_setups_waiting") == kRequests - kLimit;
    if (!queued) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(queued) << text;
  EXPECT_NE(text.find("# HELP kestrune_forward_setups_waiting "), std::string::npos);
  ASSERT_TRUE(Received(run.server, "connResult", before + kRequests, 60s));
  for (int i = 0; i < 100; ++i) {
    text = run.console().send("GET", "/metrics").body;
    if (Sample(text, "kestrune_forward_setups_in_flight") == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Sample(text, "kestrune_forward_setups_in_flight"), 0) << text;
  EXPECT_EQ(Sample(text, "kestrune_forward_setups_waiting"), 0) << text;
  EXPECT_EQ(Sample(text, "kestrune_forward_setups_waited_total"), kRequests - kLimit) << text;
  EXPECT_EQ(run.server.count("connResult"), before + kRequests);
  EXPECT_TRUE(run.forwards());
}

// A burst far beyond the set-ups that run at once, at a target that never
// answers: the requests that wait for their turn run out of time with the
// ones that dial, so every one is answered within one dial limit (and some
// slack for a loaded machine), each with the dial's time-out. Had they
// waited for their turn, the last would wait eight rounds of the limit.
TEST(FaultForward, WaitingSetupsAreAnsweredWithinTheDialLimit) {
  NeverAnswers never;
  FaultRun run;
  run.start({ShortDials("3s")}, {Tunnel("never", "tcp", Local(never.port))});
  ASSERT_TRUE(run.consoleAnswers());
  constexpr int kRequests = 2000;
  // Before a second round of dials could have ended.
  constexpr auto kBound = 2 * 3s;
  const int before = run.server.count("connResult");
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.server.burst(kRequests, R"({"tunnel":"never"})"));
  EXPECT_TRUE(Received(run.server, "connResult", before + kRequests, kBound));
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_LT(took, kBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  const std::string timedOut =
      "无法连接内网目标 " + Local(never.port) + "：dial tcp " + Local(never.port) + ": i/o timeout";
  int answered = 0;
  for (const std::string& line : run.server.lines()) {
    if (line.find("\"connResult\"") == std::string::npos) continue;
    ++answered;
    EXPECT_NE(line.find(timedOut), std::string::npos) << line;
  }
  EXPECT_EQ(answered, before + kRequests);
  EXPECT_TRUE(run.forwards());
}

// A burst at one tunnel whose target never answers fills that tunnel's
// set-ups and queues the rest; another tunnel's connection still starts at
// once and completes while the burst's requests are still waiting.
TEST(FaultForward, ABurstAtOneTunnelHoldsUpNoOtherTunnel) {
  NeverAnswers never;
  FaultRun run;
  run.start({ShortDials("8s")}, {Tunnel("never", "tcp", Local(never.port))});
  ASSERT_TRUE(run.consoleAnswers());
  constexpr int kRequests = 2000;
  ASSERT_TRUE(run.server.burst(kRequests, R"({"tunnel":"never"})"));
  std::string text;
  for (int i = 0; i < 200 && Sample(text, "kestrune_forward_setups_waiting") <= 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    text = run.console().send("GET", "/metrics").body;
  }
  ASSERT_GT(Sample(text, "kestrune_forward_setups_waiting"), 0) << text;
  EXPECT_TRUE(run.forwards());
  // The burst is still queued: the echo connection did not wait its turn.
  text = run.console().send("GET", "/metrics").body;
  EXPECT_GT(Sample(text, "kestrune_forward_setups_waiting"), 0) << text;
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
