// How the client checks the server it reaches through TLS: haproxy on
// loopback shows certificates made at test time, and each case says what the
// client trusts, or what it refuses and with which words, and that nothing
// but TLS crossed the wire before that.
#include <filesystem>
#include <fstream>
#include <memory>

#include "tls_fixture.h"

namespace kestrune::test {
namespace {

// Both ends of one case.
struct Ends {
  ServerSide side;
  ClientTls tls;
  std::vector<std::string> env;  // more environment for the client
  std::shared_ptr<void> keep;    // what must live as long as the case
};

// A trust store standing in for the system's: a file of `certs` for
// SSL_CERT_FILE and an empty directory for SSL_CERT_DIR, so that the
// machine's own roots take no part (and are never touched).
std::vector<std::string> StoreOf(const std::vector<std::string>& certs) {
  const std::string dir = MakeTempDir();
  std::ofstream roots(dir + "/roots.pem");
  for (const auto& c : certs) roots << ReadFile(c);
  std::filesystem::create_directory(dir + "/certs");
  return {"SSL_CERT_FILE=" + dir + "/roots.pem", "SSL_CERT_DIR=" + dir + "/certs"};
}

struct Trusted {
  const char* name;
  Ends (*make)(const TestCerts&);
  const CertFiles TestCerts::*shown;  // the server's certificate
  const char* subject;
  const char* issuer;
  bool pinned;  // trusted through serverTLSPin rather than a chain
};

void PrintTo(const Trusted& t, std::ostream* os) {
  *os << t.name;
}

class TlsTrusted : public ::testing::TestWithParam<Trusted> {};

TEST_P(TlsTrusted, ConnectsAndShowsTheSession) {
  SKIP_WITHOUT_TLS_TOOLS();
  const TestCerts& certs = Certs();
  const Trusted& row = GetParam();
  Ends s = row.make(certs);
  TlsRun run;
  ASSERT_TRUE(run.serve(s.side));
  run.start(s.tls, {}, s.env);
  // The server behind the terminator got the client's own words.
  ASSERT_TRUE(run.server.waitMessage("auth", 20s)) << run.client->out() << run.terminator->output();
  EXPECT_TRUE(run.logged(Format("[OK   ] 已连接到服务端 127.0.0.1:%d", run.controlTap->port())));

  auto tls = run.tlsStatus();
  ASSERT_TRUE(tls) << run.client->out();
  const std::string pin = PinOf((certs.*row.shown).cert);
  ASSERT_NE(pin, "");
  EXPECT_EQ(Text(*tls, "subject"), row.subject);
  EXPECT_EQ(Text(*tls, "issuer"), row.issuer);
  EXPECT_EQ(Text(*tls, "pin"), pin);
  EXPECT_EQ(Text(*tls, "matchedPin"), row.pinned ? pin : "");
  EXPECT_EQ(Text(*tls, "version"), "TLSv1.3");
  for (const char* key : {"cipher", "verified", "expires"}) EXPECT_NE(Text(*tls, key), "") << key;
  EXPECT_GE(Counter(run.metrics(), R"(kestrune_tls_handshakes_total{result="full"})"), 1);

  EXPECT_TRUE(OnlyTls(*run.controlTap));
  if (!s.side.clientCa.empty()) {
    EXPECT_GE(run.terminator->count("clientcert=1"), 1u) << run.terminator->output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsTrusted,
    ::testing::Values(
        Trusted{"CaFileAndName",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.name.pem}, {.name = "tunnel.test", .ca = c.ca}};
                },
                &TestCerts::name, "CN=tunnel.test", "CN=kestrune-test-ca", false},
        // No name: the address itself is checked, against the IP entries.
        Trusted{"CaFileAndAddress",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.ip.pem}, {.ca = c.ca}};
                },
                &TestCerts::ip, "CN=127.0.0.1", "CN=kestrune-test-ca", false},
        Trusted{"SystemRoots",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.name.pem}, {.name = "tunnel.test"}, StoreOf({c.ca})};
                },
                &TestCerts::name, "CN=tunnel.test", "CN=kestrune-test-ca", false},
        // A pin trusts the key alone: no chain, and no name matches the address.
        Trusted{"PinnedSelfSigned",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.selfSigned.pem}, {.pin = PinOf(c.selfSigned.cert)}};
                },
                &TestCerts::selfSigned, "CN=kestrune-self-signed", "CN=kestrune-self-signed", true},
        Trusted{"OneOfSeveralPins",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.selfSigned.pem},
                              {.pin = PinOf(c.name.cert) + ";" + PinOf(c.selfSigned.cert)}};
                },
                &TestCerts::selfSigned, "CN=kestrune-self-signed", "CN=kestrune-self-signed", true},
        Trusted{
            "ClientCertificate",
            [](const TestCerts& c) {
              return Ends{
                  {.controlPem = c.name.pem, .clientCa = c.clientCa},
                  {.name = "tunnel.test", .ca = c.ca, .cert = c.client.cert, .key = c.client.key}};
            },
            &TestCerts::name, "CN=tunnel.test", "CN=kestrune-test-ca", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  Ends (*make)(const TestCerts&);
  // The words after "无法连接服务端 <address>：".
  std::string (*reason)(const TestCerts&);
  bool dials = true;  // false: the client stops before dialling, and says only the reason
};

void PrintTo(const Refused& r, std::ostream* os) {
  *os << r.name;
}

const std::string kUntrusted =
    "TLS 握手失败：服务端证书不受信任（主题 CN=tunnel.test，签发者 CN=kestrune-test-ca）";
const std::string kClientCertNeeded =
    "TLS 握手失败：服务端要求客户端证书（请设置 serverTLSCert 和 serverTLSKey）";

// A service that answers whatever comes with an HTTP error, as a web server
// on the wrong port would.
void AnswersHttp(tcp::socket& s) {
  char buf[4096];
  boost::system::error_code ec;
  s.read_some(asio::buffer(buf), ec);
  asio::write(s,
              asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                                       "Connection: close\r\n\r\n")),
              ec);
  s.shutdown(tcp::socket::shutdown_both, ec);
}

class TlsRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(TlsRefused, SaysWhyAndSendsNothingInClear) {
  SKIP_WITHOUT_TLS_TOOLS();
  const TestCerts& certs = Certs();
  const Refused& row = GetParam();
  Ends s = row.make(certs);
  TlsRun run;
  ASSERT_TRUE(run.serve(s.side));
  run.start(s.tls, {}, s.env);

  const std::string failure =
      (row.dials ? Format("无法连接服务端 127.0.0.1:%d：", run.controlTap->port()) : "") +
      row.reason(certs);
  // A server that never answers the handshake is given up at the
  // handshake's time limit.
  EXPECT_TRUE(run.logged(failure, 40s)) << run.terminator->output();
  EXPECT_TRUE(run.stateHolds(failure));

  EXPECT_EQ(run.server.count("auth"), 0);
  if (!s.side.plain) {
    EXPECT_EQ(run.server.connections(), 0);
  }
  EXPECT_TRUE(OnlyTls(*run.controlTap, row.dials));
  if (row.dials) {
    EXPECT_GE(Counter(run.metrics(), R"(kestrune_tls_handshakes_total{result="failed"})"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefused,
    ::testing::Values(
        Refused{"UntrustedCa",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.name.pem}, {.name = "tunnel.test", .ca = c.otherCa}};
                },
                [](const TestCerts&) { return kUntrusted; }},
        Refused{"SystemRootsWithoutTheCa",
                [](const TestCerts& c) {
                  return Ends{
                      {.controlPem = c.name.pem}, {.name = "tunnel.test"}, StoreOf({c.otherCa})};
                },
                [](const TestCerts&) { return kUntrusted; }},
        Refused{"SelfSignedWithoutPin",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.selfSigned.pem}, {.ca = c.ca}};
                },
                [](const TestCerts&) {
                  return std::string(
                      "TLS 握手失败：服务端证书不受信任（主题 CN=kestrune-self-signed，"
                      "签发者 CN=kestrune-self-signed）");
                }},
        Refused{
            "OtherName",
            [](const TestCerts& c) {
              return Ends{{.controlPem = c.name.pem}, {.name = "other.test", .ca = c.ca}};
            },
            [](const TestCerts&) {
              return std::string(
                  "TLS 握手失败：服务端证书与名称 other.test 不符（证书中的名称：tunnel.test）");
            }},
        // Without serverTLSName the address is what must be in the certificate.
        Refused{"AddressNotInCertificate",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.name.pem}, {.ca = c.ca}};
                },
                [](const TestCerts&) {
                  return std::string(
                      "TLS 握手失败：服务端证书与名称 127.0.0.1 不符（证书中的名称：tunnel.test）");
                }},
        Refused{"Expired",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.expired.pem}, {.name = "tunnel.test", .ca = c.ca}};
                },
                [](const TestCerts&) {
                  return std::string("TLS 握手失败：服务端证书已过期（有效期 2020-01-01");
                }},
        Refused{
            "NotYetValid",
            [](const TestCerts& c) {
              return Ends{{.controlPem = c.notYetValid.pem}, {.name = "tunnel.test", .ca = c.ca}};
            },
            [](const TestCerts&) {
              return std::string("TLS 握手失败：服务端证书尚未生效（有效期 2090-01-01");
            }},
        // The pin shown is the one openssl computes for the server's key.
        Refused{"OtherPin",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.selfSigned.pem}, {.pin = PinOf(c.name.cert)}};
                },
                [](const TestCerts& c) {
                  return "TLS 握手失败：服务端证书的公钥与 serverTLSPin 不符（服务端的公钥指纹：" +
                         PinOf(c.selfSigned.cert) + "）";
                }},
        // A pin is all that counts once given, even for a chain the CA file trusts.
        Refused{"OtherPinDespiteTrustedChain",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.name.pem},
                              {.name = "tunnel.test", .ca = c.ca, .pin = PinOf(c.selfSigned.cert)}};
                },
                [](const TestCerts& c) {
                  return "TLS 握手失败：服务端证书的公钥与 serverTLSPin 不符（服务端的公钥指纹：" +
                         PinOf(c.name.cert) + "）";
                }},
        Refused{"ClientCertificateMissing",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.name.pem, .clientCa = c.clientCa},
                              {.name = "tunnel.test", .ca = c.ca}};
                },
                [](const TestCerts&) { return kClientCertNeeded; }},
        Refused{
            "ClientCertificateOfAnotherCa",
            [](const TestCerts& c) {
              return Ends{{.controlPem = c.name.pem, .clientCa = c.clientCa},
                          {.name = "tunnel.test",
                           .ca = c.ca,
                           .cert = c.strayClient.cert,
                           .key = c.strayClient.key}};
            },
            [](const TestCerts&) { return std::string("TLS 握手失败：服务端拒绝了客户端证书（"); }},
        // The test server says nothing to a ClientHello: the handshake runs
        // out of time (made short here).
        Refused{"PlainTcp",
                [](const TestCerts& c) {
                  return Ends{
                      {.controlPem = c.name.pem, .plain = true},
                      {.name = "tunnel.test", .ca = c.ca},
                      {std::string("KESTRUNE_TEST_TIMING=") + kTestTiming + ",tlsHandshake=2s"}};
                },
                [](const TestCerts&) { return std::string("TLS 握手超时"); }},
        Refused{"AnswersHttp",
                [](const TestCerts& c) {
                  auto web = std::make_shared<LocalTCP>(AnswersHttp);
                  return Ends{{.controlPem = c.name.pem, .plain = true, .controlTarget = web->port},
                              {.name = "tunnel.test", .ca = c.ca},
                              {},
                              web};
                },
                [](const TestCerts&) { return std::string("TLS 握手失败：服务端不使用 TLS（"); }},
        Refused{"MissingCaFile",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.name.pem},
                              {.name = "tunnel.test", .ca = "/nonexistent/kestrune-ca.pem"}};
                },
                [](const TestCerts&) {
                  return std::string("无法读取 serverTLSCA 文件 /nonexistent/kestrune-ca.pem：");
                },
                false},
        Refused{"MissingKeyFile",
                [](const TestCerts& c) {
                  return Ends{{.controlPem = c.name.pem, .clientCa = c.clientCa},
                              {.name = "tunnel.test",
                               .ca = c.ca,
                               .cert = c.client.cert,
                               .key = "/nonexistent/kestrune-client.key"}};
                },
                [](const TestCerts&) {
                  return std::string(
                      "无法读取 serverTLSKey 文件 /nonexistent/kestrune-client.key：");
                },
                false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::test
