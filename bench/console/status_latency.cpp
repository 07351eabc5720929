// Latency of /api/status with a large tunnel table: the page polls it every
// 2 s, and each answer walks the whole table under the client's read lock.
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "client/client.h"
#include "common/strfmt.h"
#include "console/server.h"
#include "json/json_writer.h"
#include "support/client_for_test.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kTunnels = 1000;
constexpr int kWarmup = 200;
constexpr int kRequests = 5000;

// Port 0 lets the system choose. The acceptor closes on return, which leaves the port free for the
// console to bind.
int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::shared_ptr<kestrune::Config> bigConfig(const std::string& dir) {
  auto cfg = std::make_shared<kestrune::Config>();
  cfg->path = dir + "/config.json";
  cfg->ServerAddr = "203.0.113.7";
  for (int i = 0; i < kTunnels; ++i) {
    kestrune::TunnelDef t;
    t.Name = kestrune::Format("tunnel-%d", i);
    t.Type = i % 3 == 0 ? "udp" : "tcp";
    t.LocalAddr = kestrune::Format("192.168.1.%d:%d", i % 250 + 1, 10000 + i);
    t.RemotePort = i % 2 ? 20000 + i : 0;
    t.Remark = "备注 <bench>";
    cfg->Tunnels.push_back(t);
  }
  return cfg;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts the caller's samples in place and needs at least one. A quantile is the sample at the
// rounded-down index: with 5000 samples, p99 is index 4949 (0.99 times 4999) and p50 is index
// 2499.
void report(const char* what, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  std::printf("%s: p50 %.0f us, p99 %.0f us, max %.0f us\n", what, at(0.50), at(0.99),
              samples.back());
}

}  // namespace

int main() {
  setenv("KESTRUNE_QUIET", "1", 1);
  char tmpl[] = "/tmp/kestrune-bench-console-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;

  asio::io_context io;
  // Keeps io.run() from returning in the pool threads whenever there is nothing to do.
  auto work = asio::make_work_guard(io);
  auto log = std::make_shared<kestrune::Logger>("", 800);
  auto cfg = bigConfig(dir);
  cfg->LocalWebPort = freePort();
  auto client = kestrune::Client::New(cfg, dir + "/", log, io.get_executor());
  // Written before any thread runs io, so nothing else touches the tunnels yet.
  for (auto& [name, t] : kestrune::ClientForTest::tunnels(*client)) {
    t->inBytes = 12345, t->lastActive = 1700000000;
  }
  auto web = kestrune::console::StartLocalWeb(client, log, io.get_executor());
  if (!web) {
    std::fprintf(stderr, "%s\n", web.error().c_str());
    return 1;
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });

  // This side uses blocking calls only, so its context is never run and the pool threads serve
  // just the console.
  asio::io_context cio;
  tcp::socket sock(cio);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(cfg->LocalWebPort)});
  http::request<http::string_body> req(http::verb::get, "/api/status", 11);
  req.set(http::field::host, "127.0.0.1");
  // Kept across requests because a read may take in more than one answer needs, and the next read
  // must start with those bytes.
  boost::beast::flat_buffer buf;
  std::vector<double> samples;
  size_t bodySize = 0;
  // The first 200 round trips are checked like the others but not sampled, so 5200 requests give
  // 5000 samples.
  for (int i = 0; i < kWarmup + kRequests; ++i) {
    auto t0 = Clock::now();
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    auto dt = Clock::now() - t0;
    if (res.result_int() != 200) return 1;
    bodySize = res.body().size();
    if (i >= kWarmup) samples.push_back(micros(dt));
  }
  std::printf("/api/status, %d tunnels, %d sequential keep-alive requests on loopback\n", kTunnels,
              kRequests);
  std::printf("  answer size: %zu bytes\n", bodySize);
  report("  round trip", samples);

  // The share of the snapshot and its encoding, without HTTP.
  samples.clear();
  // Runs on this thread and takes as many samples as above, so the gap between the two reports is
  // roughly what HTTP and the loopback add.
  for (int i = 0; i < kRequests; ++i) {
    auto t0 = Clock::now();
    kestrune::JsonWriter w;
    ToJson(w, client->Status());
    samples.push_back(micros(Clock::now() - t0));
  }
  report("  Status + JSON only", samples);

  // The pool must be joined before main returns: web and client are destroyed then, and a handler
  // still running could use them.
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
