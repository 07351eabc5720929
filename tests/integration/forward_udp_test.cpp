#include <array>
#include <filesystem>

#include "common/udp_frame.h"
#include "forward_fixture.h"

namespace kestrune::test {
namespace {

// A UDP service on 127.0.0.1 that sends every datagram back to its sender.
class UDPEcho {
 public:
  UDPEcho() : sock_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = sock_.local_endpoint().port();
    loop_ = std::thread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        udp::endpoint from;
        boost::system::error_code ec;
        size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stop_) return;
        sock_.send_to(asio::buffer(buf.data(), n), from, 0, ec);
      }
    });
  }
  ~UDPEcho() {
    stop_ = true;
    ::shutdown(sock_.native_handle(), SHUT_RDWR);
    loop_.join();
  }
  int port = 0;

 private:
  asio::io_context io_;
  udp::socket sock_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

void WriteFrame(tcp::socket& s, const std::vector<uint8_t>& payload) {
  const auto header = FrameHeader(payload.size());
  asio::write(s, asio::buffer(header));
  asio::write(s, asio::buffer(payload));
}

std::optional<std::vector<uint8_t>> ReadFrame(tcp::socket& s) {
  std::array<uint8_t, 2> header{};
  boost::system::error_code ec;
  asio::read(s, asio::buffer(header), ec);
  if (ec) return std::nullopt;
  std::vector<uint8_t> payload((size_t(header[0]) << 8) | header[1]);
  asio::read(s, asio::buffer(payload), ec);
  if (ec) return std::nullopt;
  return payload;
}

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

TEST(ForwardUDP, UnresolvableLocalAddressIsReported) {
  ForwardRun run;
  run.start({Tunnel("dns", "udp", "no-port-here")});
  ASSERT_TRUE(run.server.newConn("dns", "c-udp", true));
  auto line = run.server.waitMessage("connResult");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"error\":\"内网目标地址不合法："), std::string::npos) << *line;
  EXPECT_TRUE(run.server.dataChannels().empty());
}

}  // namespace
}  // namespace kestrune::test
