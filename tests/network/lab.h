// A small network of its own for one test: Linux network namespaces joined
// by veth pairs, with the client in one namespace and the test server in
// another. Addresses come only from 198.18.0.0/15 (set aside for network
// benchmarks) and the ULA prefix fd52:18::/48, and live only inside the
// namespaces: nothing of the machine's own namespace changes. Faults are
// made with the kernel's tools inside the namespaces: nft rules on the
// server's link, tc qdiscs, links set down and up.
//
// Every name carries the test process's pid, and everything a lab made is
// removed when it goes out of scope; a run that was killed before that
// leaves names whose pid is gone, which the next run sweeps away.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/netns_scope.h"
#include "support/process.h"
#include "support/testserver.h"

namespace kestrune::test {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Runs a shell command line; its exit status. Output goes to `out` when
// given, otherwise nowhere.
int Sh(const std::string& cmd, std::string* out = nullptr);

// Why namespaces cannot be made here (not root, no CAP_NET_ADMIN, a tool
// missing); empty when they can.
std::string WhyNoNamespaces();

// Removes what runs of this program left behind: every namespace (with its
// processes) and /etc/netns entry whose name carries a pid, `onlyPid` or,
// when 0, any pid that no longer runs.
void SweepLeftovers(int onlyPid);

// Seconds since `t`, and seconds as a figure ("1.25 s").
double Since(Clock::time_point t);
std::string Secs(double s);

// A figure of the scenario, printed and recorded in the test's XML output.
void Figure(const std::string& name, const std::string& value);

inline constexpr const char* kServerName = "server.test";
inline constexpr int kControlPort = 7000;
inline constexpr int kDataPort = 7001;
inline constexpr int kConsolePort = 7600;

class Lab {
 public:
  // The client's namespace "c" and the server's "s", joined by veth
  // c0 <-> s0: 198.18.0.1/24 and fd52:18::1/64 on the client's side,
  // 198.18.0.2/24 and fd52:18::2/64 on the server's. `linked` false leaves
  // the client without any address or route.
  explicit Lab(const std::string& tag, bool linked = true);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& clientNs() const { return c_; }
  const std::string& serverNs() const { return s_; }
  // The client's and the server's ends of their link.
  std::string clientIf() const { return c_ + "0"; }
  std::string serverIf() const { return s_ + "0"; }

  // Gives the client its addresses and route on the link to the server.
  void connectClient();
  // A third namespace "t" behind a second link c1 <-> t0 (198.18.1.1/24 on
  // the client's side, 198.18.1.2/24 on the far one); its name.
  std::string addThird();

  // The client's /etc/hosts: `server.test` resolves to these addresses
  // (none: the name does not resolve). The file is rewritten in place, so
  // the running client sees the change at its next lookup.
  void setServerAddresses(const std::vector<std::string>& addrs);

  // A packet-filter rule on the server's link, in a table of the lab's own
  // in the server's namespace; `rule` is matched on packets in both
  // directions, e.g. "drop" or "meta nfproto ipv6 drop". Returns a handle
  // for unblock().
  int block(const std::string& rule);
  void unblock(int handleOfBlock);
  // Drops `percent` of the packets crossing the server's link, each way.
  int lose(int percent);

  // A shell command inside a namespace of the lab.
  int in(const std::string& ns, const std::string& cmd, std::string* out = nullptr);

  // The test server in the server's namespace (or `ns`) on every address, at
  // the fixed control and data ports.
  std::unique_ptr<TestServer> startServer(std::vector<std::string> extra = {},
                                          const std::string& ns = "");

  // The client with production waits, its console at 127.0.0.1:7600 of its
  // namespace, `tunnels` and the server `server.test`.
  std::unique_ptr<Process> startClient(std::vector<TunnelDef> tunnels);

  // The usual start: `server.test` at 198.18.0.2, the server (with
  // `serverExtra` options), then the client, which is online once its last
  // tunnel is registered; both null (and the test failed) otherwise.
  struct Online {
    std::unique_ptr<TestServer> server;
    std::unique_ptr<Process> client;
  };
  Online startOnline(std::vector<TunnelDef> tunnels, std::vector<std::string> serverExtra = {});

 private:
  void makeNs(const std::string& ns);
  std::vector<std::string> made_;
  std::string c_, s_, t_;
  int nextHandle_ = 0;
};

// --- traffic ---

// The byte at offset i of every test stream: a receiver checks each byte
// without keeping a copy.
inline uint8_t PatternByte(uint64_t i) {
  return uint8_t((i * 2654435761u) >> 11 ^ (i >> 17));
}

// Counts and checks a stream of pattern bytes.
struct StreamCheck {
  uint64_t bytes = 0;
  bool intact = true;
  void take(const uint8_t* p, size_t n) {
    for (size_t k = 0; k < n; ++k) intact = intact && p[k] == PatternByte(bytes + k);
    bytes += n;
  }
};

// A TCP connection made inside namespace `ns` to 127.0.0.1:port (or `host`).
tcp::socket ConnectIn(asio::io_context& io, const std::string& ns, int port,
                      const std::string& host = "127.0.0.1");

// Sends pattern bytes until `stop`, `limit` bytes or a failure; what was
// sent.
uint64_t SendPattern(tcp::socket& s, const std::atomic<bool>& stop, uint64_t limit = UINT64_MAX);
// Receives pattern bytes until the end of stream, a failure or `limit`
// bytes, onto `c`.
void ReceivePattern(tcp::socket& s, StreamCheck& c, uint64_t limit = UINT64_MAX);
inline StreamCheck ReceivePattern(tcp::socket& s) {
  StreamCheck c;
  ReceivePattern(s, c);
  return c;
}

// A TCP service on host:port inside a namespace that runs `serve` on a
// thread of its own per connection.
class NsService {
 public:
  NsService(const std::string& ns, int port, std::function<void(tcp::socket&)> serve,
            const std::string& host = "127.0.0.1");
  ~NsService();
  NsService(const NsService&) = delete;
  NsService& operator=(const NsService&) = delete;

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::function<void(tcp::socket&)> serve_;
  std::mutex mu_;
  std::vector<std::unique_ptr<tcp::socket>> conns_;
  std::vector<std::thread> workers_;
  std::thread loop_;
};

// A UDP service on 127.0.0.1:port inside a namespace that sends every
// datagram back to where it came from.
class NsUdpEcho {
 public:
  NsUdpEcho(const std::string& ns, int port);
  ~NsUdpEcho();
  NsUdpEcho(const NsUdpEcho&) = delete;
  NsUdpEcho& operator=(const NsUdpEcho&) = delete;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// Datagrams of changing sizes, numbered, to 127.0.0.1:port inside a
// namespace every `every`, and a check of what comes back: each whole, each
// later than the one before.
class UdpTalk {
 public:
  UdpTalk(const std::string& ns, int port, std::chrono::milliseconds every);
  ~UdpTalk();
  UdpTalk(const UdpTalk&) = delete;
  UdpTalk& operator=(const UdpTalk&) = delete;

  void stop();
  uint64_t sent() const { return sent_; }
  uint64_t back() const { return back_; }
  bool intactInOrder() const { return intact_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0}, back_{0};
  std::atomic<bool> intact_{true};
  std::thread out_, in_;
};

// The sum of activeConns over the tunnels in the console's status; -1 when
// the console did not answer.
int ActiveConns(const std::string& ns);

// One request/response round trip of `n` pattern bytes on a connection to
// an echo service; false when it failed or came back changed.
bool RoundTrip(tcp::socket& s, size_t n);

// The console's /api/status, asked from inside the client's namespace; the
// answer's body, or empty on failure, and how long it took.
std::string ConsoleStatus(const std::string& ns, std::chrono::milliseconds* took = nullptr);

// What the client holds: open descriptors, threads and anonymous memory.
struct Usage {
  int fds = 0;        // besides those kept per I/O thread
  int perThread = 0;  // kept per I/O thread (support/thread_descriptors.h)
  int threads = 0;
  long rssKb = 0;
};
Usage UsageOf(int pid);
// Waits until the client is back within a small margin of `base` (one
// descriptor, the same threads, 6 MiB of anonymous memory) and prints the
// figures before and after.
::testing::AssertionResult BackAtBaseline(int pid, const Usage& base);

// A forwarded tunnel to 127.0.0.1:local in the client's namespace, public
// at `remote` in the server's.
TunnelDef Forward(const std::string& name, const std::string& type, int local, int remote);

// The time at which `client` has printed `needle` `n` times, waiting up to
// `limit`; Clock::time_point::max() when it did not.
Clock::time_point WhenLogged(Process& client, const std::string& needle, size_t n,
                             std::chrono::milliseconds limit);

// The tunnel names in the console's status, in order; a name twice means a
// duplicate row.
std::vector<std::string> StatusTunnels(const std::string& ns);

// The first log line of `client` that holds `needle`, for the figures.
std::string LineOf(Process& client, const std::string& needle);

// Waits until `ok()` or `limit`; whether it became true.
bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = std::chrono::milliseconds(100));

// The skip every network test starts with.
#define KESTRUNE_NEED_NAMESPACES()                          \
  do {                                                      \
    std::string why_ = ::kestrune::test::WhyNoNamespaces(); \
    if (!why_.empty()) GTEST_SKIP() << why_;                \
  } while (0)

}  // namespace kestrune::test
