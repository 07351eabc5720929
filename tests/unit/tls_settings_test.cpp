/*
 * Follows the TLS settings from text to use: parsing pins, reading and writing the configuration,
 * choosing the address to dial, building a client and reporting handshake counts. Most failures
 * are recognised by their message, which has to name the setting or file at fault. Tests that need
 * files create them in a temporary directory that lives as long as the test.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "console/metrics.h"
#include "net/tls_client.h"
#include "temp_files.h"

namespace kestrune {
namespace {

// A pin is "sha256//" followed by the base64 of a 32-byte digest, which is 44 characters ending in
// a single "=".
constexpr const char* kPinA = "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
constexpr const char* kPinB = "sha256//YLh1dUR9y6Kja30RrAn7JKnbQG/uEtLMkBgFF2Fuihg=";

// Pins are separated by semicolons; spaces around them and a trailing semicolon are ignored, and
// empty text means no pins. One bad item refuses the whole text, even after a good pin, so a
// typing error cannot silently shorten the list.
TEST(TlsPins, FormsTakenAndRefused) {
  struct Case {
    std::string text;
    std::vector<std::string> pins;  // none expected when `bad`
    bool bad = false;
  } cases[] = {
      {"", {}},
      {kPinA, {kPinA}},
      {std::string(" ") + kPinA + " ; " + kPinB + ";", {kPinA, kPinB}},
      {"sha1//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", {}, true},
      {"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuF=", {}, true},  // too short
      {"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSu!U=", {}, true},
      {std::string(kPinA) + ";pin", {}, true},
  };
  for (const Case& c : cases) {
    auto got = ParsePins(c.text);
    // Stops the test on a mismatch, because the branches below read either the error or the value.
    ASSERT_EQ(got.has_value(), !c.bad) << c.text;
    if (c.bad) {
      EXPECT_NE(got.error().find("serverTLSPin 格式无效"), std::string::npos) << got.error();
    } else {
      EXPECT_EQ(*got, c.pins) << c.text;
    }
  }
}

TEST(TlsSettings, StoredAndDialledAsGiven) {
  test::TempDir tmp;
  const std::string path = (tmp.path() / "config.json").string();
  // The spaces around serverAddr are deliberate: they must be gone from the addresses dialled
  // below.
  test::WriteAll(path, R"({"serverAddr":" tunnel.example ","accessCode":"c","serverTLS":true,
    "serverTLSCA":"/etc/ca.pem","serverTLSDataPort":8443})");
  LoadResult r = ReadConfig(path);
  // The error is read only when the assertion fails, which is when it is set.
  ASSERT_TRUE(r.cfg) << *r.err;
  EXPECT_TRUE(r.warnings.empty());
  const Config& c = *r.cfg;

  ServerDial ctl = DialToServer(c, 7000);
  EXPECT_EQ(ctl.addr, "tunnel.example:7000");
  ASSERT_TRUE(ctl.tls);
  EXPECT_EQ(ctl.tls->name, "tunnel.example");  // the server's host, trimmed
  EXPECT_EQ(ctl.tls->caFile, "/etc/ca.pem");
  // serverTLSDataPort replaces the announced data port, so 8443 is dialled although 7001 was
  // passed. The control connection keeps the port it was given.
  EXPECT_EQ(DialToData(c, 7001).addr, "tunnel.example:8443");

  // Written back exactly as read: only the keys that were set.
  const std::string doc = ConfigDocument(c);
  for (const char* key :
       {"\"serverTLS\": true", "\"serverTLSCA\": \"/etc/ca.pem\"", "\"serverTLSDataPort\": 8443"}) {
    EXPECT_NE(doc.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(doc.find("serverTLSPin"), std::string::npos);

  // With TLS off the other TLS keys change nothing.
  Config plain = c;
  plain.ServerTLS = false;
  EXPECT_FALSE(DialToServer(plain, 7000).tls);
  // The same call now uses 7001, because the override counts only while TLS is on.
  EXPECT_EQ(DialToData(plain, 7001).addr, "tunnel.example:7001");
}

TEST(TlsSettings, UnusableValuesAreNamed) {
  ServerConnection c;
  // Default settings are acceptable; an empty result means there is no complaint.
  EXPECT_FALSE(CheckTlsSettings(c));
  // Above 65535, the largest port number.
  c.ServerTLSDataPort = 70000;
  ASSERT_TRUE(CheckTlsSettings(c));
  EXPECT_NE(CheckTlsSettings(c)->find("serverTLSDataPort 无效：70000"), std::string::npos);
  // Reset first, so that the pin is the only bad value left to report.
  c.ServerTLSDataPort = 0;
  c.ServerTLSPin = "abc";
  ASSERT_TRUE(CheckTlsSettings(c));
  EXPECT_NE(CheckTlsSettings(c)->find("serverTLSPin"), std::string::npos);
}

TEST(TlsClientFiles, FailuresNameTheFileAndTheSetting) {
  // A static build without OpenSSL (mips, riscv64) refuses TLS whatever the
  // files, and says why.
  if (!TlsAvailable()) {
    auto made = TlsClient::Make({.name = "h", .pins = kPinA});
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("没有 OpenSSL"), std::string::npos) << made.error();
    return;
  }
  test::TempDir tmp;
  // This file can be opened but holds no certificate, which separates a parse failure from a
  // missing file.
  const std::string notPem = (tmp.path() / "ca.txt").string();
  test::WriteAll(notPem, "not a certificate\n");
  struct Case {
    TlsOptions o;
    std::string expected;
  } cases[] = {
      {{.name = "h", .caFile = "/nonexistent/ca.pem"},
       "无法读取 serverTLSCA 文件 /nonexistent/ca.pem：No such file or directory"},
      {{.name = "h", .caFile = notPem}, "无法读取 serverTLSCA 文件 " + notPem + "："},
      {{.name = "h", .certFile = notPem}, "serverTLSCert 和 serverTLSKey 需同时设置"},
      {{.name = "h", .certFile = "/nonexistent/c.pem", .keyFile = "/nonexistent/k.pem"},
       "无法读取 serverTLSCert 文件 /nonexistent/c.pem"},
      {{.name = "h", .pins = "sha256//x"}, "serverTLSPin 格式无效"},
  };
  for (const Case& c : cases) {
    auto made = TlsClient::Make(c.o);
    ASSERT_FALSE(made) << c.expected;
    // Tests for a prefix: the message may continue with a reason from the library, whose wording
    // is not fixed here.
    EXPECT_EQ(made.error().rfind(c.expected, 0), 0u) << made.error();
  }
  // A pin needs no trust store at all.
  EXPECT_TRUE(TlsClient::Make({.name = "h", .caFile = "/nonexistent/ca.pem", .pins = kPinA}));
}

TEST(TlsMetrics, HandshakesAreCountedOnlyWithTls) {
  StatusView s;
  console::ProcessFacts p;
  // p.tls is unset by default, and then the metric is left out rather than printed as zeros.
  EXPECT_EQ(console::MetricsText(s, p).find("kestrune_tls"), std::string::npos);
  // The counts are full, resumed and failed handshakes, in that order.
  p.tls = TlsCounts{3, 40, 1};
  const std::string text = console::MetricsText(s, p);
  for (const char* line : {"kestrune_tls_handshakes_total{result=\"full\"} 3\n",
                           "kestrune_tls_handshakes_total{result=\"resumed\"} 40\n",
                           "kestrune_tls_handshakes_total{result=\"failed\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kestrune
