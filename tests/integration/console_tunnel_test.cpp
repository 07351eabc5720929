// Tunnels aimed at the console itself: the console must never be published
// through the server, whether the tunnel or the server names it as target.
#include <gtest/gtest.h>

#include "console_http_client.h"
#include "forward/console_shield.h"
#include "forward_fixture.h"

namespace kestrune::test {
namespace {

// Everything the public end receives until the connection ends.
std::string readAll(tcp::socket& s) {
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) return got;
  }
}

struct ConsoleRun {
  // A client with its console on, serving `tunnels` (given the console port).
  void start(std::function<std::vector<TunnelDef>(int)> tunnels) {
    ASSERT_TRUE(run.server.ok());
    Config cfg = ClientConfigFor(run.server);
    consolePort = static_cast<int>(cfg.LocalWebPort);
    cfg.Tunnels = tunnels(consolePort);
    std::string dir = MakeTempDir();
    WriteClientConfig(dir, cfg);
    client = ClientProcess({"-dir", dir}, {"KESTRUNE_QUIET="});
    ASSERT_TRUE(run.server.waitMessage("register", 15s)) << client->out();
    ASSERT_TRUE(client->waitStdout(" 配置界面：")) << client->out();
  }
  // A visitor on the tunnel's public port asks for the settings.
  std::string visit(const std::string& tunnel) {
    int port = run.server.publicPort(tunnel);
    EXPECT_GT(port, 0);
    tcp::socket s(run.io);
    s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(port)});
    timeval limit{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string req = "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(s, asio::buffer(req));
    return readAll(s);
  }

  ForwardRun run;
  std::unique_ptr<Process> client;
  int consolePort = 0;
};

TEST(ConsoleTunnel, TunnelToTheConsoleIsRefused) {
  LocalTCP echo(Echo);
  ConsoleRun c;
  c.start([&](int console) {
    return std::vector<TunnelDef>{Tunnel("panel", "tcp", Local(console)),
                                  Tunnel("named", "tcp", "localhost:" + std::to_string(console)),
                                  Tunnel("echo", "tcp", Local(echo.port))};
  });
  const std::string refusal = std::string("\"error\":\"") + kConsoleRefusal + "\"";
  for (const char* tunnel : {"panel", "panel", "named"}) {
    SCOPED_TRACE(tunnel);
    std::string answer = c.visit(tunnel);
    EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("test-code"), std::string::npos) << answer;
    auto result = c.run.server.waitMessage("connResult");
    ASSERT_TRUE(result) << c.client->out();
    EXPECT_NE(result->find(refusal), std::string::npos) << *result;
  }
  // Logged once per tunnel and minute, not per connection.
  ASSERT_TRUE(Logged(*c.client, "[WARN ] 隧道 named：拒绝转发到本机配置界面 localhost:"));
  EXPECT_EQ(c.client->countStdout("隧道 panel：拒绝转发到本机配置界面 127.0.0.1:" +
                                  std::to_string(c.consolePort)),
            1u)
      << c.client->out();

  // The server's target override is held to the same rule...
  ASSERT_TRUE(c.run.server.setTarget("echo", Local(c.consolePort)));
  EXPECT_EQ(c.visit("echo").find("test-code"), std::string::npos);
  auto result = c.run.server.waitMessage("connResult");
  ASSERT_TRUE(result);
  EXPECT_NE(result->find(refusal), std::string::npos) << *result;

  // ...and every other target is served as before, also a service of its
  // own on another loopback address at the console's port.
  LocalTCP neighbour(Echo, {asio::ip::make_address("127.0.0.2"), uint16_t(c.consolePort)});
  for (const std::string& target : {std::string(), "127.0.0.2:" + std::to_string(c.consolePort)}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(c.run.server.setTarget("echo", target));
    int port = c.run.server.publicPort("echo");
    tcp::socket s(c.run.io);
    s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(port)});
    asio::write(s, asio::buffer(std::string("ping")));
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readAll(s), "ping");
  }

  // The console itself still answers where it listens.
  ConsoleHttp http("127.0.0.1", c.consolePort);
  EXPECT_EQ(http.send("GET", "/api/status").status, 200u);
}

// The console speaks TCP only: a UDP target at its port is somebody else's.
TEST(ConsoleTunnel, UdpSessionToTheConsolePortIsServed) {
  ConsoleRun c;
  c.start([](int console) {
    return std::vector<TunnelDef>{Tunnel("dgram", "udp", "127.0.0.1:" + std::to_string(console))};
  });
  auto tap = c.run.server.newConn("dgram", "", true);
  ASSERT_TRUE(tap);
  ASSERT_TRUE(Logged(*c.client, "[INFO ] 隧道 dgram：UDP 会话已建立 -> 127.0.0.1:" +
                                    std::to_string(c.consolePort)));
  EXPECT_EQ(c.client->out().find(kConsoleRefusal), std::string::npos) << c.client->out();
}

// Without a console there is nothing to guard: its configured address is
// dialled like any other target (and here finds nothing listening).
TEST(ConsoleTunnel, NoConsoleNoRefusal) {
  ForwardRun run;
  ASSERT_TRUE(run.server.ok());
  Config cfg = ClientConfigFor(run.server);
  cfg.Tunnels = {Tunnel("panel", "tcp", Local(static_cast<int>(cfg.LocalWebPort)))};
  std::string dir = MakeTempDir();
  WriteClientConfig(dir, cfg);
  auto client = StartClient(dir);
  ASSERT_TRUE(run.server.waitMessage("register", 15s)) << client->out();
  // The dial fails at once, so the request alone is sent: a public end
  // could find the server already done with the connection.
  ASSERT_TRUE(run.server.newConn("panel"));
  auto result = run.server.waitMessage("connResult");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find(kConsoleRefusal), std::string::npos) << *result;
  EXPECT_NE(result->find("无法连接内网目标"), std::string::npos) << *result;
}

}  // namespace
}  // namespace kestrune::test
