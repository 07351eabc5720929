// The console as the client binary starts it: the address it listens on,
// what it logs, and edits that reach the server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/strfmt.h"
#include "console_http_client.h"
#include "net/hostport.h"
#include "support/process.h"
#include "support/testserver.h"

namespace kestrune::test {
namespace {

// Runs the real client process on a configuration written to a temporary directory and judges its
// console from outside, by standard output and over HTTP. The process starts in parallel with the
// test, so each test waits for a log line before it checks anything else about the console. The
// first two tests have no server to reach, which shows that the console does not depend on a
// session. The last one starts a TestServer and follows an edit from the HTTP reply to the
// server's message and to config.json in `dir`.
class ConsoleStartup : public ::testing::Test {
 protected:
  // A ready configuration aimed at a port where no server listens.
  Config offlineConfig(const std::string& bind) {
    Config c = defaultConfig();
    c.ServerAddr = "127.0.0.1";
    c.AccessCode = "x";
    c.ControlPort = FreePort();
    c.LocalWebBind = bind;
    c.LocalWebPort = FreePort();
    return c;
  }
  std::unique_ptr<Process> start(const Config& c) {
    WriteClientConfig(dir, c);
    return ClientProcess({"-dir", dir}, {"KESTRUNE_QUIET="});
  }

  std::string dir = MakeTempDir();
};

bool ipv6Loopback() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(boost::asio::ip::tcp::v6(), ec);
  // Port 0 lets the system choose, so a failure here means that ::1 itself cannot be used, not
  // that a port is taken. If IPv6 cannot be opened at all, the bind is skipped and the first error
  // stands.
  if (!ec) a.bind({boost::asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

TEST_F(ConsoleStartup, AddressAndExposureWarning) {
  struct Case {
    std::string bind, connectTo;
    bool warn;
  };
  // The warning goes by how the address is spelled, not by where it leads: LOCALHOST is expected
  // to warn although localhost does not, and both are reached at 127.0.0.1.
  std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", false},
      {"localhost", "127.0.0.1", false},
      {"LOCALHOST", "127.0.0.1", true},
  };
  if (ipv6Loopback()) cases.push_back({"::1", "::1", true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    Config cfg = offlineConfig(c.bind);
    std::string addr = JoinHostPort(c.bind, cfg.LocalWebPort);
    auto p = start(cfg);
    std::string okLine = "本地管理界面：http://" + addr + "/";
    ASSERT_TRUE(p->waitStdout(" 配置界面：http://" + addr + "/\n")) << p->out() << p->err();
    // A warning has to come before okLine, so once okLine is in this snapshot, a warning that is
    // missing from it will not follow later.
    std::string out = p->out();
    size_t ok = out.find(okLine);
    size_t warn =
        out.find("本地管理界面绑定在 " + addr + "，同网段的其它机器也能访问，请自行确认是否合适");
    ASSERT_NE(ok, std::string::npos);
    EXPECT_EQ(warn != std::string::npos, c.warn);
    if (c.warn) {
      EXPECT_LT(warn, ok);
    }
    // ConsoleHttp parses its host as a numeric address and resolves no names, hence connectTo
    // beside bind.
    ConsoleHttp http(c.connectTo, static_cast<int>(cfg.LocalWebPort));
    EXPECT_EQ(http.send("GET", "/api/status").status, 200u);
  }
}

TEST_F(ConsoleStartup, PortInUseLeavesClientRunning) {
  boost::asio::io_context io;
  // Holds the port until the test ends, so the client's own listen on it must fail.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Config cfg = offlineConfig("127.0.0.1");
  cfg.LocalWebPort = holder.local_endpoint().port();
  auto p = start(cfg);
  // The expected text stops before the system's reason for the failure, which is left open.
  std::string lead = Format(
      "本地管理界面启动失败：本地界面端口 %d 监听失败: listen tcp 127.0.0.1:%d: ", cfg.LocalWebPort,
      cfg.LocalWebPort);
  ASSERT_TRUE(p->waitStdout(lead)) << p->out();
  ASSERT_TRUE(p->waitStdout("（穿透功能不受影响）"));
  EXPECT_EQ(p->out().find("配置界面："), std::string::npos);
  EXPECT_TRUE(p->running());
}

// An edit made in the console is saved and registered with the server; a
// settings change drops the control connection, which then comes back.
TEST_F(ConsoleStartup, EditsReachTheServer) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  Config cfg = ClientConfigFor(server);
  auto p = start(cfg);
  ASSERT_TRUE(p->waitStdout(" 配置界面：")) << p->out();
  ASSERT_TRUE(server.waitConnections(1));
  ConsoleHttp http("127.0.0.1", static_cast<int>(cfg.LocalWebPort));
  auto r = http.send("POST", "/api/tunnels/save",
                     R"({"name":"ssh","type":"tcp","localAddr":"127.0.0.1:22","remotePort":0})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto reg = server.waitMessage("register");
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find(R"("name":"ssh")"), std::string::npos) << *reg;
  auto saved = LoadConfig(dir + "/config.json");
  ASSERT_TRUE(saved.cfg);
  ASSERT_EQ(saved.cfg->Tunnels.size(), 1u);
  EXPECT_EQ(saved.cfg->Tunnels[0].Name, "ssh");

  r = http.send("POST", "/api/config", R"({"clientName":"renamed"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The count includes the first connection, so 2 means that the client has come back.
  EXPECT_TRUE(server.waitConnections(2, 15s));
  EXPECT_TRUE(p->waitStdout("客户端配置已更新，准备重连"));
}

}  // namespace
}  // namespace kestrune::test
