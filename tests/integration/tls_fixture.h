// The test server behind haproxy terminating TLS, a wire tap before each of
// the terminator's ports, and the real client with its console aimed at
// them: control connection to the control tap, data channels to the data
// tap through serverTLSDataPort.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console_http_client.h"
#include "forward_fixture.h"
#include "support/tls_certs.h"
#include "support/tls_terminator.h"
#include "support/wire_tap.h"

namespace kestrune::test {

#define SKIP_WITHOUT_TLS_TOOLS()                                                              \
  if (TlsTerminator::Program().empty() || OpensslPath().empty()) {                            \
    GTEST_SKIP() << "haproxy or openssl is not installed (scripts/install-deps.sh test adds " \
                    "them)";                                                                  \
  }                                                                                           \
  ASSERT_EQ(Certs().error, "")

// What the terminator in front of the test server shows.
struct ServerSide {
  std::string controlPem;
  std::string dataPem;    // empty: the control port's
  std::string clientCa;   // a client certificate signed by it is required on both ports
  bool plain = false;     // no TLS on either port
  int controlTarget = 0;  // behind the control port; 0: the test server's control port
};

// The client's TLS settings; empty ones are left out of config.json.
struct ClientTls {
  std::string name, ca, pin, cert, key;
};

inline boost::json::object TlsKeys(const ClientTls& t) {
  boost::json::object o{{"serverTLS", true}};
  if (!t.name.empty()) o["serverTLSName"] = t.name;
  if (!t.ca.empty()) o["serverTLSCA"] = t.ca;
  if (!t.pin.empty()) o["serverTLSPin"] = t.pin;
  if (!t.cert.empty()) o["serverTLSCert"] = t.cert;
  if (!t.key.empty()) o["serverTLSKey"] = t.key;
  return o;
}

// Writes `cfg` as dir/config.json with `more` keys added to the document.
inline void WriteConfigWith(const std::string& dir, const Config& cfg,
                            const boost::json::object& more) {
  boost::json::object doc = boost::json::parse(ConfigDocument(cfg)).as_object();
  for (const auto& [k, v] : more) doc[k] = v;
  std::ofstream(dir + "/config.json", std::ios::binary | std::ios::trunc)
      << boost::json::serialize(doc);
}

inline std::string Hex(std::string_view bytes, size_t n = 16) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size() && i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x ", unsigned(uint8_t(bytes[i])));
    out += b;
  }
  return out;
}

// Every connection a tap relayed began with a TLS handshake record, and no
// plaintext of the protocol, nor the access code, nor any of `secrets`
// crossed it. `atLeastOne`: some connection must have sent something.
inline ::testing::AssertionResult OnlyTls(const WireTap& tap, bool atLeastOne = true,
                                          std::vector<std::string> secrets = {}) {
  secrets.insert(secrets.end(), {"\"auth\"", "test-code"});
  size_t seen = 0;
  for (const std::string& s : tap.sent()) {
    if (s.empty()) continue;
    ++seen;
    if (s[0] != 0x16) return ::testing::AssertionFailure() << "began with " << Hex(s);
    for (const std::string& plain : secrets) {
      if (s.find(plain) != std::string::npos) {
        return ::testing::AssertionFailure() << plain << " crossed the wire in clear";
      }
    }
  }
  if (atLeastOne && seen == 0) return ::testing::AssertionFailure() << "nothing crossed the tap";
  return ::testing::AssertionSuccess();
}

// A text field of a JSON object, or a note that it is absent.
inline std::string Text(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->as_string());
  return Format("<%s absent>", key);
}

// A counter of /metrics with its labels, e.g.
// kestrune_tls_handshakes_total{result="resumed"}; -1 when absent.
inline int64_t Counter(const std::string& metrics, const std::string& sample) {
  const std::string key = "\n" + sample + " ";
  const size_t at = ("\n" + metrics).find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(metrics.substr(at + key.size() - 1));
}

struct TlsRun {
  // Starts haproxy for `side` (bind 0: control, bind 1: data) and the taps
  // before it.
  ::testing::AssertionResult serve(const ServerSide& side) {
    if (!server.ok()) return ::testing::AssertionFailure() << "the test server did not start";
    const std::string controlPem = side.plain ? "" : side.controlPem;
    const std::string dataPem = side.plain ? "" : side.dataPem.empty() ? controlPem : side.dataPem;
    terminator = std::make_unique<TlsTerminator>(std::vector<TerminatorBind>{
        {"control", side.controlTarget ? side.controlTarget : server.controlPort(), controlPem,
         side.clientCa},
        {.name = "data",
         .target = server.dataPort(),
         .pem = dataPem,
         .clientCa = side.clientCa,
         .ownTickets = dataPem != controlPem}});
    auto up = terminator->start();
    if (!up) return up;
    controlTap = std::make_unique<WireTap>(terminator->port(0));
    dataTap = std::make_unique<WireTap>(terminator->port(1));
    return ::testing::AssertionSuccess();
  }

  // Starts the client with its console, `tls`, `tunnels` and `env`; `edit`
  // may change the document last.
  void start(const ClientTls& tls, std::vector<TunnelDef> tunnels = {},
             std::vector<std::string> env = {},
             const std::function<void(Config&, boost::json::object&)>& edit = {}) {
    dir = MakeTempDir();
    cfg = ClientConfigFor(server);
    cfg.ControlPort = controlTap ? controlTap->port() : server.controlPort();
    cfg.Tunnels = std::move(tunnels);
    boost::json::object keys = TlsKeys(tls);
    if (dataTap) keys["serverTLSDataPort"] = dataTap->port();
    if (edit) edit(cfg, keys);
    WriteConfigWith(dir, cfg, keys);
    env.insert(env.begin(), "KESTRUNE_QUIET=");
    client = ClientProcess({"-dir", dir}, std::move(env));
  }

  ConsoleHttp console() const { return ConsoleHttp("127.0.0.1", int(cfg.LocalWebPort)); }

  // The console's status answer; nothing while the console is not up.
  std::optional<boost::json::object> status() {
    try {
      auto v = boost::json::parse(console().send("GET", "/api/status").body);
      if (v.is_object()) return v.as_object();
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  std::string stateMsg() {
    auto s = status();
    const boost::json::value* m = s ? s->if_contains("stateMsg") : nullptr;
    return m && m->is_string() ? std::string(m->as_string()) : "";
  }
  // Waits until the status's state message holds `text`.
  ::testing::AssertionResult stateHolds(std::string_view text,
                                        std::chrono::milliseconds limit = 20s) {
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      if ((seen = stateMsg()).find(text) != std::string::npos) {
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure()
           << "state \"" << seen << "\", waited for \"" << text << "\"\n"
           << client->out();
  }
  // The status's "tls" object once a session is up.
  std::optional<boost::json::object> tlsStatus(std::chrono::milliseconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      auto s = status();
      const boost::json::value* t = s ? s->if_contains("tls") : nullptr;
      if (t && t->is_object()) return t->as_object();
    }
    return std::nullopt;
  }
  std::string metrics() {
    try {
      return console().send("GET", "/metrics").body;
    } catch (const std::exception& e) {
      return std::string("console: ") + e.what();
    }
  }
  ::testing::AssertionResult logged(std::string_view text, std::chrono::milliseconds limit = 20s) {
    return Logged(*client, text, limit);
  }

  // A connected public end for a new connection of `tunnel`.
  std::optional<tcp::socket> open(const std::string& tunnel, bool udp = false) {
    auto tap = server.newConn(tunnel, "", udp);
    if (!tap) return std::nullopt;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(tap->port)}, ec);
    if (ec) return std::nullopt;
    timeval limit{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return s;
  }
  // `payload` sent through a new connection of the echo tunnel `tunnel`
  // comes back whole.
  ::testing::AssertionResult echoes(const std::string& tunnel, const std::string& payload) {
    auto pub = open(tunnel);
    if (!pub) return ::testing::AssertionFailure() << "no public end for " << tunnel;
    boost::system::error_code ec;
    asio::write(*pub, asio::buffer(payload), ec);
    std::string back(payload.size(), '\0');
    asio::read(*pub, asio::buffer(back), ec);
    if (back == payload) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "echo failed (" << ec.message() << ")\n"
                                         << client->out() << terminator->output();
  }

  TestServer server;
  std::unique_ptr<TlsTerminator> terminator;
  std::unique_ptr<WireTap> controlTap, dataTap;
  std::string dir;
  Config cfg;
  std::unique_ptr<Process> client;
  asio::io_context io;
};

}  // namespace kestrune::test
