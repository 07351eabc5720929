#include <poll.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "forward_fixture.h"

namespace kestrune::test {
namespace {

TEST(ForwardUDP, FramesOfAnySizeGoBothWaysAndCount) {
  UDPEcho echo;
  ForwardRun run;
  run.start({Tunnel("dns", "udp", Local(echo.port))});
  // The target given with the request is not used for UDP.
  auto pub = run.open("dns", Local(ClosedPort()), true);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(run.logged("[INFO ] 隧道 dns：UDP 会话已建立 -> " + Local(echo.port)));
  int64_t total = 0;
  for (size_t size : {size_t(0), size_t(1), size_t(60000)}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = uint8_t(i * 7);
    WriteFrame(*pub, payload);
    auto back = ReadFrame(*pub);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == payload);
    total += int64_t(size);
  }
  EXPECT_EQ(run.countersReaching("dns", total, total), std::make_pair(total, total));
}

// A UDP target the test drives: it learns the client's address from the
// first datagram and sends when told.
struct UDPTarget {
  UDPTarget() : sock(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = sock.local_endpoint().port();
    timeval limit{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  std::string receive() {
    std::vector<char> buf(65536);
    boost::system::error_code ec;
    const size_t n = sock.receive_from(asio::buffer(buf), client, 0, ec);
    return ec ? "<none>" : std::string(buf.data(), n);
  }
  // True when a datagram arrives within `limit`.
  bool anyWithin(int ms) {
    pollfd p{sock.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void send(std::string_view d) { sock.send_to(asio::buffer(d.data(), d.size()), client); }

  asio::io_context io;
  udp::socket sock;
  udp::endpoint client;
  int port = 0;
};

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// A UDP session to a UDPTarget that has already received one datagram ("a",
// so it knows where to send) and its public end.
class ForwardUDPToTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    run.start({Tunnel("dns", "udp", Local(target.port))});
    pub = run.open("dns", "", true);
    ASSERT_TRUE(pub);
    WriteFrame(*pub, Bytes("a"));
    ASSERT_EQ(target.receive(), "a");
  }
  UDPTarget target;
  ForwardRun run;
  std::optional<tcp::socket> pub;
};

// The frames of `payloads`, back to back, as the server writes them.
std::vector<uint8_t> Wire(const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<uint8_t> wire;
  for (const auto& p : payloads) {
    const auto h = FrameHeader(p.size());
    wire.insert(wire.end(), h.begin(), h.end());
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

// Reads one frame per payload from the public end, each equal to its payload;
// the payload bytes read.
int64_t ExpectFramesBack(tcp::socket& pub, const std::vector<std::vector<uint8_t>>& payloads) {
  int64_t total = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    auto back = ReadFrame(pub);
    EXPECT_TRUE(back && *back == payloads[i]);
    if (!back || *back != payloads[i]) break;
    total += int64_t(back->size());
  }
  return total;
}

// A UDP session to a UDPEcho and its public end.
class ForwardUDPToEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    run.start({Tunnel("dns", "udp", Local(echo.port))});
    pub = run.open("dns", "", true);
    ASSERT_TRUE(pub);
  }
  UDPEcho echo;
  ForwardRun run;
  std::optional<tcp::socket> pub;
};

// Many frames in one write reach the target as as many datagrams, in order
// and with their boundaries, the empty and the largest deliverable included;
// their echoes come back the same way.
TEST_F(ForwardUDPToEcho, ABurstOfFramesKeepsBoundariesAndOrder) {
  std::vector<std::vector<uint8_t>> sent;
  for (size_t size : {size_t(0), size_t(65507), size_t(1), size_t(0), size_t(1400)}) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = uint8_t(i * 13 + sent.size());
    sent.push_back(std::move(p));
  }
  for (int i = 0; i < 100; ++i) sent.push_back(std::vector<uint8_t>(64, uint8_t(i)));
  int64_t total = 0;
  for (const auto& p : sent) total += int64_t(p.size());
  asio::write(*pub, asio::buffer(Wire(sent)));
  ASSERT_EQ(ExpectFramesBack(*pub, sent), total);
  EXPECT_EQ(run.countersReaching("dns", total, total), std::make_pair(total, total));
}

// Frames whose bytes arrive in two pieces, cut anywhere (inside the first
// header, around the end of what one read takes at first, inside the last
// frame), reach the target whole and in order; so do their echoes.
TEST_F(ForwardUDPToEcho, FramesCutAnywhereBetweenWritesArriveWhole) {
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 40; ++i) sent.push_back(std::vector<uint8_t>(100, uint8_t(i)));
  const std::vector<uint8_t> wire = Wire(sent);
  int64_t total = 0;
  for (size_t cut : {size_t(1), size_t(2047), size_t(2048), size_t(2049), wire.size() - 1}) {
    SCOPED_TRACE(cut);
    asio::write(*pub, asio::buffer(wire.data(), cut));
    // Lets the client read the first piece on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asio::write(*pub, asio::buffer(wire.data() + cut, wire.size() - cut));
    const int64_t back = ExpectFramesBack(*pub, sent);
    ASSERT_EQ(back, int64_t(wire.size() - 2 * sent.size()));
    total += back;
  }
  EXPECT_EQ(run.countersReaching("dns", total, total), std::make_pair(total, total));
}

// The target sends far more than the server takes: the data channel fills,
// writes stop in the middle of batches (and of frames), and datagrams that
// do not fit are dropped on the way in. Whatever arrives is whole frames, in
// order.
TEST_F(ForwardUDPToTarget, AFullDataChannelNeverCutsOrReordersFrames) {
  constexpr int kCount = 30000;
  std::string d(1000, 'd');
  for (int i = 0; i < kCount; ++i) {
    std::memcpy(d.data(), &i, sizeof i);
    target.send(d);
  }
  int frames = 0, last = -1;
  for (;;) {
    pollfd p{pub->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    auto f = ReadFrame(*pub);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), 1000u);
    int seq = 0;
    std::memcpy(&seq, f->data(), sizeof seq);
    ASSERT_GT(seq, last);
    last = seq;
    ++frames;
  }
  EXPECT_GT(frames, 0);
  EXPECT_LE(frames, kCount);
}

// A data channel that ends inside a frame ends the session: the cut frame is
// never sent, and the session does not wait for the target to speak again.
TEST_F(ForwardUDPToTarget, DataChannelEndingMidFrameEndsTheSession) {
  const auto header = FrameHeader(100);
  asio::write(*pub, asio::buffer(header));
  asio::write(*pub, asio::buffer(std::string(10, 'x')));
  pub->shutdown(tcp::socket::shutdown_send);
  EXPECT_FALSE(target.anyWithin(300));
  EXPECT_FALSE(ReadFrame(*pub));  // the end of stream: the session is over
  EXPECT_EQ(run.countersReaching("dns", 1, 0), std::make_pair(int64_t(1), int64_t(0)));
}

// Once the server closes the data channel, the session ends at once instead
// of holding its sockets until the local target has been silent for 90 s.
TEST(ForwardUDP, SessionEndsWithItsDataChannel) {
  UDPEcho echo;
  ForwardRun run;
  run.start({Tunnel("dns", "udp", Local(echo.port))});
  const int pid = run.client.proc->pid();
  auto fds = [pid] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  const int before = fds();
  for (int i = 0; i < 20; ++i) {
    auto pub = run.open("dns", "", true);
    ASSERT_TRUE(pub);
    WriteFrame(*pub, {1, 2, 3});
    ASSERT_TRUE(ReadFrame(*pub));
  }
  int now = fds();
  for (int i = 0; i < 100 && now > before + 2; ++i) {
    std::this_thread::sleep_for(100ms);
    now = fds();
  }
  EXPECT_LE(now, before + 2);
}

}  // namespace
}  // namespace kestrune::test
