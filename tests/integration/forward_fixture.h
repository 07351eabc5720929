// A test server, a real client aimed at it, and local targets in the test
// process, for the forwarding tests. Public ends are the test server's taps:
// one TCP port per newConn, relaying to the client's data channel.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control_fixture.h"
#include "udp_fixture.h"

namespace kestrune::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

inline std::string Local(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// A TCP service on 127.0.0.1 that runs `serve` for each accepted connection
// on a thread of its own.
class LocalTCP {
 public:
  explicit LocalTCP(std::function<void(tcp::socket&)> serve,
                    tcp::endpoint at = {asio::ip::make_address("127.0.0.1"), 0})
      : acc_(io_, at), serve_(std::move(serve)) {
    port = acc_.local_endpoint().port();
    loop_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acc_.accept(s, ec);
        if (ec) return;
        std::lock_guard lk(mu_);
        tcp::socket& conn = conns_.emplace_back(std::move(s));
        workers_.emplace_back([this, &conn] { serve_(conn); });
      }
    });
  }
  // Cuts whatever is still connected, so no worker waits for the client.
  ~LocalTCP() {
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    loop_.join();
    for (auto& c : conns_) ::shutdown(c.native_handle(), SHUT_RDWR);
    for (auto& w : workers_) w.join();
  }
  int port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::function<void(tcp::socket&)> serve_;
  std::mutex mu_;
  std::list<tcp::socket> conns_;  // kept open until the end: no fd is reused
  std::vector<std::thread> workers_;
  std::thread loop_;
};

// Echoes every byte until the end of stream, then closes.
inline void Echo(tcp::socket& s) {
  char buf[65536];
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec || !asio::write(s, asio::buffer(buf, n), ec) || ec) break;
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
}

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline int ClosedPort() {
  return FreePort();
}

struct ForwardRun {
  explicit ForwardRun(std::vector<std::string> serverArgs = {}) : server(std::move(serverArgs)) {}

  // Starts the client with `tunnels` and `extra` options and waits until it
  // has registered them.
  void start(std::vector<TunnelDef> tunnels, std::vector<std::string> extra = {}) {
    ASSERT_TRUE(server.ok());
    client = StartClientFor(server, std::move(tunnels), std::move(extra));
    ASSERT_TRUE(server.waitMessage("register", 15s)) << client.proc->out();
  }

  // As above, with the configuration file as `edit` leaves it.
  void start(std::vector<TunnelDef> tunnels, const std::function<void(Config&)>& edit) {
    ASSERT_TRUE(server.ok());
    client.dir = MakeTempDir();
    Config cfg = ClientConfigFor(server);
    cfg.Tunnels = std::move(tunnels);
    edit(cfg);
    WriteClientConfig(client.dir, cfg);
    client.proc = StartClient(client.dir);
    ASSERT_TRUE(server.waitMessage("register", 15s)) << client.proc->out();
  }

  // A connected public end for a new connection of `tunnel`.
  std::optional<tcp::socket> open(const std::string& tunnel, const std::string& target = "",
                                  bool udp = false) {
    auto tap = server.newConn(tunnel, "", udp, target);
    if (!tap) return std::nullopt;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(tap->port)}, ec);
    if (ec) return std::nullopt;
    // A read that would wait for ever fails the test instead of hanging it.
    timeval limit{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return s;
  }

  // Waits (over the next heartbeats) until the tunnel's counters in a
  // heartbeat are at least `in` and `out`; the last figures seen.
  std::pair<int64_t, int64_t> countersReaching(const std::string& name, int64_t in, int64_t out) {
    std::pair<int64_t, int64_t> seen{-1, -1};
    for (int beat = 0; beat < 4; ++beat) {
      auto line = server.waitMessage("heartbeat", 12s);
      if (!line) break;
      boost::system::error_code ec;
      auto v = boost::json::parse(*line, ec);
      if (ec || !v.is_object() || !v.as_object().contains("stats")) continue;
      for (const auto& st : v.at("stats").as_array()) {
        if (st.at("name").as_string() != name) continue;
        seen = {st.at("inBytes").to_number<int64_t>(), st.at("outBytes").to_number<int64_t>()};
      }
      if (seen.first >= in && seen.second >= out) break;
    }
    return seen;
  }

  ::testing::AssertionResult logged(std::string_view text) { return Logged(*client.proc, text); }

  TestServer server;
  TestClient client;
  asio::io_context io;
};

}  // namespace kestrune::test
