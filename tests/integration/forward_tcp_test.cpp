/*
 * Sends bytes from a public end through the test server and a real client to a local service, and
 * checks what returns, the byte counters and which local address was dialled. Each test creates
 * its local services first, because the tunnel definitions need their ports, then starts the
 * client and opens the public end. Pattern supplies the bytes and RoundTrip ends the connection it
 * uses, so a test that needs the connection afterwards reads and writes it directly.
 */
#include <future>
#include <numeric>

#include "forward_fixture.h"

namespace kestrune::test {
namespace {

// The low byte of i * 131 repeats every 256 bytes, so i >> 9 is mixed in to make neighbouring
// 512-byte blocks differ: byte 0 is 0, byte 512 is 1. Lost, repeated or swapped blocks then show
// up in a comparison. The whole sequence repeats after 128 KiB.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t((i * 131) ^ (i >> 9));
  return p;
}

// Sends `data` from a thread of its own (so a full pipe cannot deadlock
// against the reader), then half-closes; returns everything read back.
std::vector<uint8_t> RoundTrip(tcp::socket& s, const std::vector<uint8_t>& data) {
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::vector<uint8_t> back;
  boost::system::error_code ec;
  // Reads until the end of stream, which Echo sends only after it has seen the writer's
  // half-close. Errors are dropped here, so callers must compare the result with what they sent.
  asio::read(s, asio::dynamic_buffer(back), ec);
  writer.join();
  return back;
}

TEST(ForwardTCP, CarriesMegabytesBothWaysAndCountsThem) {
  LocalTCP echo(Echo);
  ForwardRun run;
  run.start({Tunnel("web", "tcp", Local(echo.port))});
  auto pub = run.open("web");
  ASSERT_TRUE(pub);
  const auto data = Pattern(6 << 20);
  const auto back = RoundTrip(*pub, data);
  ASSERT_EQ(back.size(), data.size());
  // Compared as a bool so that a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(back == data);
  const int64_t n = int64_t(data.size());
  // countersReaching stops at "at least n"; the equality also catches bytes counted twice.
  EXPECT_EQ(run.countersReaching("web", n, n), std::make_pair(n, n));
}

TEST(ForwardTCP, HalfClosePassesBothWays) {
  // Declared before the target, whose destructor joins the worker that uses it.
  std::promise<std::string> answer;
  LocalTCP target([&](tcp::socket& s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string(1000, 'L')), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::string got;
    asio::read(s, asio::dynamic_buffer(got), ec);
    answer.set_value(got);
  });
  ForwardRun run;
  run.start({Tunnel("half", "tcp", Local(target.port))});
  auto pub = run.open("half");
  ASSERT_TRUE(pub);
  std::string fromLocal;
  boost::system::error_code ec;
  asio::read(*pub, asio::dynamic_buffer(fromLocal), ec);
  // The end of stream must arrive while the opposite direction is still open; the ten bytes sent
  // next prove that it is.
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(fromLocal, std::string(1000, 'L'));
  asio::write(*pub, asio::buffer(std::string("0123456789")));
  pub->shutdown(tcp::socket::shutdown_send);
  auto got = answer.get_future();
  ASSERT_EQ(got.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(got.get(), "0123456789");
  EXPECT_EQ(run.countersReaching("half", 10, 1000), std::make_pair(int64_t(10), int64_t(1000)));
}

TEST(ForwardTCP, TargetOverrideIsTrimmedAndBlankFallsBackToLocalAddr) {
  LocalTCP echo(Echo);
  // Nothing listens on the closed address, so "override" can succeed only through its target.
  const std::string closed = Local(ClosedPort()), open = Local(echo.port);
  struct Case {
    const char* tunnel;
    std::string localAddr, target;
  };
  const std::vector<Case> cases{
      {"override", closed, "  " + open + " \t"},
      {"fallback", " " + open + "  ", "   "},
  };
  std::vector<TunnelDef> tunnels;
  for (const auto& c : cases) tunnels.push_back(Tunnel(c.tunnel, "tcp", c.localAddr));
  ForwardRun run;
  run.start(tunnels);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tunnel);
    auto pub = run.open(c.tunnel, c.target);
    ASSERT_TRUE(pub);
    EXPECT_TRUE(RoundTrip(*pub, Pattern(100)) == Pattern(100));
  }
  EXPECT_EQ(run.server.count("connResult"), 0);
}

// A hand-edited server address with blanks around it: the data channels of
// TCP connections and UDP sessions reach the server as the control
// connection does.
TEST(ForwardTCP, ServerAddressWithBlanksReachesTheDataPortForTCPAndUDP) {
  LocalTCP echo(Echo);
  UDPEcho udpEcho;
  ForwardRun run;
  run.start({Tunnel("web", "tcp", Local(echo.port)), Tunnel("dns", "udp", Local(udpEcho.port))},
            [](Config& c) { c.ServerAddr = " 127.0.0.1 "; });
  auto pub = run.open("web");
  ASSERT_TRUE(pub);
  const auto data = Pattern(4096);
  EXPECT_TRUE(RoundTrip(*pub, data) == data);
  auto udp = run.open("dns", "", true);
  ASSERT_TRUE(udp);
  WriteFrame(*udp, {1, 2, 3});
  auto back = ReadFrame(*udp);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(run.server.count("connResult"), 0);
}

TEST(ForwardTCP, TunnelRemovedByReloadFinishesItsTransfer) {
  LocalTCP echo(Echo);
  const std::string serverTunnels =
      "[{\"name\":\"srv\",\"type\":\"tcp\",\"localAddr\":\"" + Local(echo.port) + "\"}]";
  ForwardRun run({"--tunnels", serverTunnels});
  run.start({Tunnel("own", "tcp", Local(echo.port))});
  auto pub = run.open("srv");
  ASSERT_TRUE(pub);
  const auto first = Pattern(64 << 10);
  // RoundTrip would half-close here and leave no open transfer for the reload to interrupt.
  asio::write(*pub, asio::buffer(first));
  std::vector<uint8_t> back(first.size());
  asio::read(*pub, asio::buffer(back));
  ASSERT_TRUE(back == first);

  ASSERT_TRUE(run.server.reload("[]"));
  // The client registers its own tunnels again once it has applied the reload.
  ASSERT_TRUE(run.server.waitMessage("register", 15s));
  EXPECT_TRUE(RoundTrip(*pub, Pattern(1 << 20)) == Pattern(1 << 20));
}

}  // namespace
}  // namespace kestrune::test
