// A client under attack: a test server that misbehaves on purpose, the real
// client with its console and one echo tunnel, and the checks every fault
// test ends with — the client still forwards, the console still answers,
// config.json is intact, and descriptors and memory came back down.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "console_http_client.h"
#include "forward_fixture.h"
#include "support/thread_descriptors.h"

namespace kestrune::test {

// What the client holds: open descriptors and resident memory of its own
// (RssAnon: the heap and stacks, without the program's file pages, which
// grow as more of its code runs for the first time). Those kept per I/O
// thread are counted apart.
struct Usage {
  int fds = 0;
  int perThread = 0;
  int threads = 0;
  long rssKb = 0;
};

inline Usage UsageOf(int pid) {
  Usage u;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (KeptPerThread(it->path())) {
      ++u.perThread;
    } else {
      ++u.fds;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) u.rssKb = std::stol(line.substr(8));
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
  }
  return u;
}

inline std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t((i * 131) ^ (i >> 9));
  return p;
}

struct FaultRun {
  // Starts the client with its console on and the "echo" tunnel, and waits
  // until the tunnel is registered. `env` adds to the test waits.
  void start(std::vector<std::string> env = {}, std::vector<TunnelDef> more = {}) {
    ASSERT_TRUE(server.ok());
    dir = MakeTempDir();
    cfg = ClientConfigFor(server);
    cfg.Tunnels = {Tunnel("echo", "tcp", Local(echo.port))};
    cfg.Tunnels.insert(cfg.Tunnels.end(), more.begin(), more.end());
    WriteClientConfig(dir, cfg);
    env.insert(env.begin(), "KESTRUNE_QUIET=");
    client = ClientProcess({"-dir", dir}, std::move(env));
    ASSERT_TRUE(server.waitMessage("register", 15s)) << client->out();
    ASSERT_TRUE(Logged(*client, "隧道 echo 注册成功"));
  }

  // A round trip of `n` bytes through the echo tunnel.
  ::testing::AssertionResult forwards(size_t n = 64 << 10) {
    auto tap = server.newConn("echo");
    if (!tap) return ::testing::AssertionFailure() << "newConn not sent";
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(tap->port)}, ec);
    if (ec) return ::testing::AssertionFailure() << "tap: " << ec.message();
    timeval limit{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto data = Bytes(n);
    std::thread writer([&] {
      boost::system::error_code wec;
      asio::write(s, asio::buffer(data), wec);
      s.shutdown(tcp::socket::shutdown_send, wec);
    });
    std::vector<uint8_t> back;
    asio::read(s, asio::dynamic_buffer(back), ec);
    writer.join();
    if (back != data)
      return ::testing::AssertionFailure() << "echoed " << back.size() << " of " << n;
    return ::testing::AssertionSuccess();
  }

  ConsoleHttp console() const { return ConsoleHttp("127.0.0.1", int(cfg.LocalWebPort)); }

  ::testing::AssertionResult consoleAnswers() {
    try {
      auto r = console().send("GET", "/api/status");
      if (r.status == 200) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "status " << r.status;
    } catch (const std::exception& e) {
      return ::testing::AssertionFailure() << "console: " << e.what();
    }
  }

  // The console's view of the log: the newest entry's sequence number.
  int64_t lastLogSeq() {
    auto r = console().send("GET", "/api/logs?after=999999999999");
    return boost::json::parse(r.body).at("last").to_number<int64_t>();
  }
  // The log entries after `after` (at most the newest 200).
  boost::json::array logsAfter(int64_t after) {
    auto r = console().send("GET", "/api/logs?after=" + std::to_string(after));
    return boost::json::parse(r.body).at("items").as_array();
  }
  // Waits until the log holds entry `seq`.
  ::testing::AssertionResult logReaches(int64_t seq, std::chrono::milliseconds limit = 20s) {
    int64_t last = 0;
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if ((last = lastLogSeq()) >= seq) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "log at " << last << ", waited for " << seq;
  }

  // config.json still loads and still holds the echo tunnel.
  ::testing::AssertionResult configIntact() {
    LoadResult r = LoadConfig(dir + "/config.json");
    if (r.err) return ::testing::AssertionFailure() << *r.err;
    for (const auto& t : r.cfg->Tunnels) {
      if (t.Name == "echo") return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the echo tunnel is gone";
  }

  Usage usage() const { return UsageOf(client->pid()); }

  // Waits until descriptors and memory are back within a small margin of
  // `base` (memory freed after a burst goes back at the next trim, one
  // heartbeat interval later).
  ::testing::AssertionResult settlesNear(Usage base, std::chrono::milliseconds limit = 20s) {
    constexpr int kFdMargin = 4;
    constexpr long kRssMarginKb = 6 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine: only descriptors tell.
    constexpr bool kRssCounts = false;
#else
    constexpr bool kRssCounts = true;
#endif
    Usage now;
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      now = usage();
      if (now.fds <= base.fds + kFdMargin &&
          now.perThread <= std::max(base.perThread, MostKeptPerThread(now.threads)) &&
          (!kRssCounts || now.rssKb <= base.rssKb + kRssMarginKb))
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "fds " << base.fds << " -> " << now.fds << ", per thread " << base.perThread << " -> "
           << now.perThread << ", RSS " << base.rssKb << " kB -> " << now.rssKb << " kB";
  }

  // Forwarding works again within `limit` (a client that refused work for
  // want of descriptors needs a moment to close what it held).
  ::testing::AssertionResult forwardsAgain(std::chrono::milliseconds limit = 20s) {
    ::testing::AssertionResult last = ::testing::AssertionFailure();
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
      if ((last = forwards())) break;
    }
    return last;
  }

  // The checks every fault ends with.
  void expectRecovered(Usage base) {
    EXPECT_TRUE(client->running()) << client->out();
    EXPECT_TRUE(forwardsAgain());
    EXPECT_TRUE(consoleAnswers());
    EXPECT_TRUE(configIntact());
    EXPECT_TRUE(settlesNear(base));
  }

  LocalTCP echo{Echo};
  TestServer server;
  std::string dir;
  Config cfg;
  std::unique_ptr<Process> client;
  asio::io_context io;
};

}  // namespace kestrune::test
