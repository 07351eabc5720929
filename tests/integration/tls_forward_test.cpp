// Forwarding over TLS: data channels to the terminator's data port, placed
// either by serverTLSDataPort or as the announced number on the terminator's
// own address; a data channel whose certificate fails is refused, never
// carried; the way through an HTTP proxy; and resumed sessions.
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "tls_fixture.h"

namespace kestrune::test {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(TlsForward, TcpAndUdpGoThroughTheDataPortSealed) {
  SKIP_WITHOUT_TLS_TOOLS();
  const TestCerts& c = Certs();
  TlsRun run;
  ASSERT_TRUE(run.serve({.controlPem = c.selfSigned.pem}));
  LocalTCP echo(Echo);
  UDPEcho udpEcho;
  run.start({.pin = PinOf(c.selfSigned.cert)},
            {Tunnel("web", "tcp", Local(echo.port)), Tunnel("dns", "udp", Local(udpEcho.port))});
  ASSERT_TRUE(run.server.waitMessage("register", 20s))
      << run.client->out() << run.terminator->output();

  const std::string payload = "a forwarded stream that only the two ends may read";
  EXPECT_TRUE(run.echoes("web", payload));
  const std::string datagram = "a forwarded datagram that only the two ends may read";
  auto udp = run.open("dns", true);
  ASSERT_TRUE(udp);
  WriteFrame(*udp, Bytes(datagram));
  auto back = ReadFrame(*udp);
  ASSERT_TRUE(back) << run.client->out();
  EXPECT_EQ(*back, Bytes(datagram));

  // Both data channels went to the data port through the terminator, and
  // neither showed anything but TLS on the way.
  EXPECT_EQ(run.server.dataChannels().size(), 2u);
  EXPECT_EQ(run.dataTap->sent().size(), 2u);
  EXPECT_TRUE(OnlyTls(*run.dataTap, true, {payload, datagram}));
  EXPECT_TRUE(OnlyTls(*run.controlTap));
}

// The terminator takes the server's own port numbers on another address;
// the client needs no serverTLSDataPort, as the announced data port is
// dialled at the address it reached the control port at.
TEST(TlsForward, DataPortOfTheSameNumberOnTheTerminatorsAddress) {
  SKIP_WITHOUT_TLS_TOOLS();
  const TestCerts& c = Certs();
  TlsRun run;
  ASSERT_TRUE(run.server.ok());
  const int control = run.server.controlPort(), data = run.server.dataPort();
  run.terminator = std::make_unique<TlsTerminator>(
      std::vector<TerminatorBind>{{"control", control, c.name.pem, "", "127.0.0.2", control},
                                  {"data", data, c.name.pem, "", "127.0.0.2", data}});
  ASSERT_TRUE(run.terminator->start());
  LocalTCP echo(Echo);
  run.start({.name = "tunnel.test", .ca = c.ca}, {Tunnel("web", "tcp", Local(echo.port))}, {},
            [](Config& cfg, boost::json::object& keys) {
              cfg.ServerAddr = "127.0.0.2";
              EXPECT_FALSE(keys.contains("serverTLSDataPort"));
            });
  ASSERT_TRUE(run.server.waitMessage("register", 20s))
      << run.client->out() << run.terminator->output();
  EXPECT_TRUE(run.echoes("web", "through the data port at 127.0.0.2"));
  // Each port's connections passed the TLS bind for it ("~": a TLS frontend).
  EXPECT_GE(run.terminator->count("kestrune-control~ "), 1u) << run.terminator->output();
  EXPECT_GE(run.terminator->count("kestrune-data~ "), 1u) << run.terminator->output();
}

TEST(TlsForward, DataChannelFailingVerificationIsRefused) {
  SKIP_WITHOUT_TLS_TOOLS();
  const TestCerts& c = Certs();
  TlsRun run;
  // The control port shows a certificate the client trusts, the data port,
  // a terminator apart with ticket keys of its own, one it does not: the
  // data channel cannot resume the control connection's session there and
  // must check the certificate.
  ASSERT_TRUE(run.serve({.controlPem = c.name.pem, .dataPem = c.selfSigned.pem}));
  LocalTCP echo(Echo);
  run.start({.name = "tunnel.test", .ca = c.ca}, {Tunnel("web", "tcp", Local(echo.port))});
  ASSERT_TRUE(run.server.waitMessage("register", 20s))
      << run.client->out() << run.terminator->output();

  ASSERT_TRUE(run.server.newConn("web", "c-refused"));
  const std::string untrusted =
      "TLS 握手失败：服务端证书不受信任（主题 CN=kestrune-self-signed，签发者 "
      "CN=kestrune-self-signed）";
  auto result = run.server.waitMessage("connResult", 20s);
  ASSERT_TRUE(result) << run.client->out() << run.terminator->output()
                      << run.server.process().out();
  EXPECT_NE(result->find(R"("error":"无法建立数据通道：)" + untrusted + "\""), std::string::npos)
      << *result;
  EXPECT_TRUE(run.logged(Format("[ERROR] 隧道 web：无法建立数据通道 127.0.0.1:%d（%s）",
                                run.dataTap->port(), untrusted)));
  // Nothing was carried: the server got no data channel, and only a
  // handshake crossed the wire.
  EXPECT_TRUE(run.server.dataChannels().empty());
  EXPECT_TRUE(OnlyTls(*run.dataTap));
  // The control session lives on.
  EXPECT_EQ(run.server.connections(), 1);
  EXPECT_TRUE(run.server.waitMessage("heartbeat", 10s));
}

// tinyproxy on a free loopback port, without authentication, as the way out
// of a network that allows no other (proxy_test.cpp has the proxies' own
// cases).
class Tinyproxy {
 public:
  Tinyproxy() : port(FreePort()) {
    conf_ = MakeTempDir() + "/tinyproxy.conf";
    std::ofstream(conf_) << "Port " << port << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\n"
                         << "Allow 127.0.0.1\nLogLevel Connect\n";
  }
  ~Tinyproxy() {
    if (!proc_) return;
    proc_->signal(SIGKILL);
    proc_->wait();
  }
  static bool Installed() { return ::access("/usr/bin/tinyproxy", X_OK) == 0; }

  ::testing::AssertionResult start() {
    proc_ = std::make_unique<Process>("/usr/bin/tinyproxy",
                                      std::vector<std::string>{"-d", "-c", conf_});
    for (int i = 0; i < 100; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(port)}, ec);
      if (!ec) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "tinyproxy did not come up:\n" << output();
  }
  std::string output() const { return proc_ ? proc_->out() + proc_->err() : ""; }
  bool tunnelled(int to) const {
    return output().find(Format("CONNECT 127.0.0.1:%d ", to)) != std::string::npos;
  }
  int port;

 private:
  std::string conf_;
  std::unique_ptr<Process> proc_;
};

TEST(TlsForward, ThroughAnHttpProxy) {
  SKIP_WITHOUT_TLS_TOOLS();
  if (!Tinyproxy::Installed()) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh test adds it)";
  }
  const TestCerts& c = Certs();
  TlsRun run;
  ASSERT_TRUE(run.serve({.controlPem = c.name.pem}));
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.start());
  LocalTCP echo(Echo);
  run.start({.name = "tunnel.test", .ca = c.ca}, {Tunnel("web", "tcp", Local(echo.port))}, {},
            [&](Config& cfg, boost::json::object&) {
              cfg.ServerProxy = Format("http://127.0.0.1:%d", proxy.port);
            });
  ASSERT_TRUE(run.server.waitMessage("register", 20s))
      << run.client->out() << run.terminator->output() << proxy.output();
  EXPECT_TRUE(run.echoes("web", "through the proxy, sealed"));
  // The proxy carried both connections; TLS ran inside them, end to end.
  EXPECT_TRUE(proxy.tunnelled(run.controlTap->port())) << proxy.output();
  EXPECT_TRUE(proxy.tunnelled(run.dataTap->port())) << proxy.output();
  EXPECT_TRUE(OnlyTls(*run.controlTap));
  EXPECT_TRUE(OnlyTls(*run.dataTap, true, {"through the proxy, sealed"}));
  auto tls = run.tlsStatus();
  ASSERT_TRUE(tls);
  EXPECT_EQ(Text(*tls, "subject"), "CN=tunnel.test");
}

// The data channels offer the session the control connection was given:
// with one ticket key for both ports, the terminator resumes them.
TEST(TlsForward, DataChannelsResumeTheSession) {
  SKIP_WITHOUT_TLS_TOOLS();
  const TestCerts& c = Certs();
  TlsRun run;
  ASSERT_TRUE(run.serve({.controlPem = c.name.pem}));
  LocalTCP echo(Echo);
  run.start({.name = "tunnel.test", .ca = c.ca}, {Tunnel("web", "tcp", Local(echo.port))});
  ASSERT_TRUE(run.server.waitMessage("register", 20s))
      << run.client->out() << run.terminator->output();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(run.echoes("web", Format("connection %d", i)));

  const std::string metrics = run.metrics();
  EXPECT_GE(Counter(metrics, R"(kestrune_tls_handshakes_total{result="resumed"})"), 1) << metrics;
  EXPECT_GE(Counter(metrics, R"(kestrune_tls_handshakes_total{result="full"})"), 1) << metrics;
  EXPECT_EQ(Counter(metrics, R"(kestrune_tls_handshakes_total{result="failed"})"), 0) << metrics;
  // The terminator says the same from its side.
  EXPECT_GE(run.terminator->count("kestrune-data~ resumed=1"), 1u) << run.terminator->output();
}

}  // namespace
}  // namespace kestrune::test
