// The client reaches the test server through real proxies from Debian that
// each test starts on loopback: tinyproxy (HTTP CONNECT, Basic
// authentication) and microsocks (SOCKS5, user and password).
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "console_http_client.h"
#include "forward_fixture.h"
#include "net/proxy_url.h"

namespace kestrune::test {
namespace {

constexpr const char* kUser = "tunnel-user";
constexpr const char* kPassword = "pw-Secret-42";

// The path of an installed program, or empty.
std::string Installed(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

enum class Kind { Tinyproxy, Microsocks };

const char* ProgramOf(Kind k) {
  return k == Kind::Tinyproxy ? "tinyproxy" : "microsocks";
}

// A proxy program on a free loopback port, kept across stop() and start().
class ProxyProgram {
 public:
  // `auth`: the proxy wants kUser and kPassword. `connectPorts`: the only
  // ports tinyproxy lets CONNECT reach (all when empty).
  ProxyProgram(Kind kind, bool auth, std::vector<int> connectPorts = {})
      : kind_(kind), auth_(auth), bin_(Installed(ProgramOf(kind))), port_(FreePort()) {
    if (kind_ != Kind::Tinyproxy) return;
    conf_ = MakeTempDir() + "/tinyproxy.conf";
    std::ofstream conf(conf_);
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\n"
         << "Allow 127.0.0.1\nLogLevel Connect\n";
    for (int p : connectPorts) conf << "ConnectPort " << p << "\n";
    if (auth_) conf << "BasicAuth " << kUser << " " << kPassword << "\n";
  }
  ~ProxyProgram() { stop(); }

  bool installed() const { return !bin_.empty(); }

  // Starts the program and waits until it accepts connections.
  ::testing::AssertionResult start() {
    std::vector<std::string> args = {"-d", "-c", conf_};
    if (kind_ == Kind::Microsocks) {
      args = {"-i", "127.0.0.1", "-p", std::to_string(port_)};
      if (auth_) args.insert(args.end(), {"-u", kUser, "-P", kPassword});
    }
    proc_ = std::make_unique<Process>(bin_, args);
    for (int i = 0; i < 100; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(port_)}, ec);
      if (!ec) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << ProgramOf(kind_) << " did not come up:\n"
                                         << proc_->out() << proc_->err();
  }
  // Kills the program, as a proxy that crashes or is restarted.
  void stop() {
    if (!proc_) return;
    proc_->signal(SIGKILL);
    proc_->wait();
  }

  // Its address with the test user and `password`, or without user
  // information when it wants none.
  std::string url(std::string_view password = kPassword) const {
    std::string scheme = kind_ == Kind::Tinyproxy ? "http://" : "socks5://";
    std::string user = auth_ ? Format("%s:%s@", kUser, password) : "";
    return scheme + user + "127.0.0.1:" + std::to_string(port_);
  }
  std::string shown() const { return MaskProxyURL(url()); }
  std::string output() const { return proc_ ? proc_->out() + proc_->err() : ""; }
  // Whether its own log names a tunnel to this port.
  bool tunnelled(int port) const {
    std::string out = output();
    std::string needle = kind_ == Kind::Tinyproxy ? Format("CONNECT 127.0.0.1:%d ", port)
                                                  : Format("connected to 127.0.0.1:%d\n", port);
    return out.find(needle) != std::string::npos;
  }

 private:
  Kind kind_;
  bool auth_;
  std::string bin_, conf_;
  int port_;
  std::unique_ptr<Process> proc_;
};

#define SKIP_UNLESS_INSTALLED(proxy)                                                             \
  if (!(proxy).installed()) {                                                                    \
    GTEST_SKIP() << "the proxy program is not installed (scripts/install-deps.sh test adds it)"; \
  }

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Neither the terminal copy of the log nor the log file holds the password.
::testing::AssertionResult NoPassword(Process& client, const std::string& dir) {
  for (const std::string& text :
       {client.out(), client.err(), ReadFile(dir + "/logs/kestrune.log")}) {
    if (text.find(kPassword) != std::string::npos) {
      return ::testing::AssertionFailure() << "the password was written:\n" << text;
    }
  }
  return ::testing::AssertionSuccess();
}

std::string Accepted(const TestServer& server, const ProxyProgram& proxy) {
  return Format("[OK   ] 已连接到服务端 127.0.0.1:%d（数据端口 %d，经代理 %s）",
                server.controlPort(), server.dataPort(), proxy.shown());
}

struct ProxySetup {
  const char* name;
  Kind kind;
  bool auth;
};
const ProxySetup kSetups[] = {
    {"tinyproxy with Basic authentication", Kind::Tinyproxy, true},
    {"tinyproxy without authentication", Kind::Tinyproxy, false},
    {"microsocks with user and password", Kind::Microsocks, true},
};

TEST(Proxy, ConnectsRegistersAndForwardsTcpAndUdp) {
  for (const ProxySetup& s : kSetups) {
    SCOPED_TRACE(s.name);
    ForwardRun run;
    ProxyProgram proxy(s.kind, s.auth, {run.server.controlPort(), run.server.dataPort()});
    SKIP_UNLESS_INSTALLED(proxy);
    ASSERT_TRUE(proxy.start());
    LocalTCP echo(Echo);
    UDPEcho udpEcho;
    run.start({Tunnel("web", "tcp", Local(echo.port)), Tunnel("dns", "udp", Local(udpEcho.port))},
              {"-proxy", proxy.url()});
    EXPECT_TRUE(run.logged(Accepted(run.server, proxy)));

    auto pub = run.open("web");
    ASSERT_TRUE(pub);
    boost::system::error_code ec;
    asio::write(*pub, asio::buffer(std::string("ping through the proxy")), ec);
    std::string back(22, '\0');
    asio::read(*pub, asio::buffer(back), ec);
    EXPECT_EQ(back, "ping through the proxy") << ec.message() << "\n"
                                              << run.client.proc->out() << proxy.output();

    auto udp = run.open("dns", "", true);
    ASSERT_TRUE(udp);
    WriteFrame(*udp, {'q', '1'});
    auto answer = ReadFrame(*udp);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (std::vector<uint8_t>{'q', '1'}));

    // The control connection and both data channels went through the
    // proxy; the local targets were dialled directly.
    EXPECT_TRUE(proxy.tunnelled(run.server.controlPort()));
    EXPECT_TRUE(proxy.tunnelled(run.server.dataPort()));
    EXPECT_FALSE(proxy.tunnelled(echo.port));
    EXPECT_TRUE(NoPassword(*run.client.proc, run.client.dir));
  }
}

// A client with its console, aimed at the test server through `proxyURL`
// from config.json.
struct ConsoleClient {
  ConsoleClient(const TestServer& server, const std::string& proxyURL,
                std::function<void(Config&)> adjust = {}) {
    dir = MakeTempDir();
    Config cfg = ClientConfigFor(server);
    cfg.ServerProxy = proxyURL;
    if (adjust) adjust(cfg);
    consolePort = static_cast<int>(cfg.LocalWebPort);
    WriteClientConfig(dir, cfg);
    proc = ClientProcess({"-dir", dir}, {"KESTRUNE_QUIET="});
  }
  std::string get(const std::string& path) {
    return ConsoleHttp("127.0.0.1", consolePort).send("GET", path).body;
  }
  // Waits until the status's state message equals `msg`; the last seen.
  std::string waitState(const std::string& msg) {
    std::string seen;
    for (int i = 0; i < 200 && seen != msg; ++i) {
      std::this_thread::sleep_for(50ms);
      try {
        seen = std::string(boost::json::parse(get("/api/status")).at("stateMsg").as_string());
      } catch (const std::exception&) {
        continue;  // the console is not up yet
      }
    }
    return seen;
  }

  std::string dir;
  int consolePort = 0;
  std::unique_ptr<Process> proc;
};

TEST(Proxy, WrongPasswordIsRefusedWithItsReason) {
  struct Case {
    Kind kind;
    std::string reason;
  } cases[] = {
      // tinyproxy answers a wrong password with 401 and a missing one with 407.
      {Kind::Tinyproxy,
       "代理回答 HTTP/1.0 401 Unauthorized（代理要求认证：用户名或密码不对，或者没有填）"},
      {Kind::Microsocks, "代理拒绝了用户名或密码"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ProgramOf(c.kind));
    TestServer server;
    ProxyProgram proxy(c.kind, true);
    SKIP_UNLESS_INSTALLED(proxy);
    ASSERT_TRUE(proxy.start());
    ConsoleClient client(server, proxy.url("wrong-" + std::string(kPassword)));
    const std::string failure = Format("无法通过代理 %s 连接服务端：%s", proxy.shown(), c.reason);
    EXPECT_TRUE(Logged(*client.proc, "[WARN ] 连接中断：" + failure));
    EXPECT_EQ(client.waitState(failure), failure);
    // Told apart from a dial to the server itself; the reconnect schedule
    // goes on, with the same reason each time.
    EXPECT_EQ(client.proc->out().find("无法连接服务端"), std::string::npos);
    for (int i = 0; i < 200 && client.proc->countStdout("连接中断：" + failure) < 2; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    const std::string out = client.proc->out();
    EXPECT_EQ(Count(out, "连接中断："), Count(out, "连接中断：" + failure)) << out;
    EXPECT_GE(Count(out, "连接中断：" + failure), 2u) << out;
    EXPECT_EQ(server.connections(), 0);
    // Shown masked everywhere, and the masked form saved back keeps it.
    EXPECT_NE(client.get("/api/config").find(R"("serverProxy":")" + proxy.shown() + "\""),
              std::string::npos);
    for (const std::string& body : {client.get("/api/config"), client.get("/api/status")}) {
      EXPECT_EQ(body.find(kPassword), std::string::npos) << body;
    }
    EXPECT_TRUE(NoPassword(*client.proc, client.dir));
  }
}

TEST(Proxy, ReconnectsThroughAProxyThatComesBack) {
  for (const ProxySetup& s : {kSetups[0], kSetups[2]}) {
    SCOPED_TRACE(s.name);
    ControlRun run;
    ProxyProgram proxy(s.kind, s.auth);
    SKIP_UNLESS_INSTALLED(proxy);
    ASSERT_TRUE(proxy.start());
    run.start({}, [&](Config& c) { c.ServerProxy = proxy.url(); });
    const std::string accepted = Accepted(run.server, proxy);
    ASSERT_TRUE(run.logged(accepted));

    proxy.stop();
    EXPECT_TRUE(run.logged("[WARN ] 连接中断：控制连接已断开："));
    // While it is gone, each try fails at the proxy.
    EXPECT_TRUE(run.logged(Format("[WARN ] 连接中断：无法通过代理 %s 连接服务端：dial tcp %s: ",
                                  proxy.shown(), proxy.url().substr(proxy.url().rfind('@') + 1))));

    ASSERT_TRUE(proxy.start());
    EXPECT_TRUE(run.server.waitConnections(2, 15s));
    for (int i = 0; i < 100 && run.client->countStdout(accepted) < 2; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(run.client->countStdout(accepted), 2u) << run.client->out();
    EXPECT_TRUE(proxy.tunnelled(run.server.controlPort()));
  }
}

TEST(Proxy, RefusesTheServersPort) {
  struct Case {
    Kind kind;
    bool dataPortAllowed;  // tinyproxy: its ConnectPort list holds the data port only
    std::string reason;
  } cases[] = {
      {Kind::Tinyproxy, true,
       "代理回答 HTTP/1.1 403 Access violation（代理不允许连到这个地址或端口）"},
      // microsocks has no such rule; it reports the server's closed port.
      {Kind::Microsocks, false, "代理回答 SOCKS5 代码 5：连接被拒绝"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ProgramOf(c.kind));
    ControlRun run;
    ProxyProgram proxy(c.kind, false, {run.server.dataPort()});
    SKIP_UNLESS_INSTALLED(proxy);
    ASSERT_TRUE(proxy.start());
    const int closed = ClosedPort();
    run.start({}, [&](Config& cfg) {
      cfg.ServerProxy = proxy.url();
      if (c.kind == Kind::Microsocks) cfg.ControlPort = closed;
    });
    EXPECT_TRUE(run.logged(
        Format("[WARN ] 连接中断：无法通过代理 %s 连接服务端：%s", proxy.shown(), c.reason)));
    EXPECT_EQ(run.server.connections(), 0);
  }
}

TEST(Proxy, DataChannelRefusedByTheProxyIsReported) {
  ForwardRun run;
  ProxyProgram proxy(Kind::Tinyproxy, false, {run.server.controlPort()});
  SKIP_UNLESS_INSTALLED(proxy);
  ASSERT_TRUE(proxy.start());
  LocalTCP echo(Echo);
  run.start({Tunnel("web", "tcp", Local(echo.port))}, {"-proxy", proxy.url()});
  ASSERT_TRUE(run.server.newConn("web", "c-1"));
  const std::string failure = Format(
      "无法通过代理 %s 连接服务端：代理回答 HTTP/1.1 403 Access violation"
      "（代理不允许连到这个地址或端口）",
      proxy.shown());
  auto result = run.server.waitMessage("connResult");
  ASSERT_TRUE(result);
  EXPECT_NE(result->find(R"("error":"无法建立数据通道：)" + failure + "\""), std::string::npos)
      << *result;
  EXPECT_TRUE(run.logged(Format("[ERROR] 隧道 web：无法建立数据通道 127.0.0.1:%d（%s）",
                                run.server.dataPort(), failure)));
}

}  // namespace
}  // namespace kestrune::test
