/*
 * Builds the small network a test runs in by driving ip and nft through the shell, then starts the
 * server and client there and generates, checks and measures traffic. Sh() runs the commands,
 * Lab::in() wraps one so that it runs inside a namespace, and Lab keeps the names to remove in its
 * destructor. startOnline() must come before the traffic helpers that need registered tunnels.
 * Sockets are created while an InNetns is in scope and stay usable from ordinary threads
 * afterwards. The measuring helpers poll the console, /proc or the client's log until a limit
 * passes.
 */
#include "lab.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "console_http_client.h"
#include "support/thread_descriptors.h"

namespace kestrune::test {

namespace fs = std::filesystem;

int Sh(const std::string& cmd, std::string* out) {
  // The parentheses make the redirection cover the whole of `cmd`, including a list joined by &&
  // or semicolons.
  std::string line = "(" + cmd + ") 2>&1";
  // Coming after 2>&1, this moves only stdout away; stderr still goes to the pipe, where the loop
  // below reads and drops it.
  if (!out) line += " >/dev/null";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    if (out) out->append(buf, n);
  }
  const int st = ::pclose(p);
  // 128 stands for a shell that did not exit normally, -1 above for one that could not be started;
  // neither reads as success to a caller testing for 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

namespace {

// SweepLeftovers() parses this format back with its regex, so the two have to change together.
std::string prefix(int pid) {
  return "kn" + std::to_string(pid) + "-";
}

void removeNs(const std::string& ns) {
  // Processes are killed first because deleting a namespace's name does not end those still
  // running inside it, and they would keep the namespace alive.
  Sh("for p in $(ip netns pids " + ns + "); do kill -9 $p; done; ip netns del " + ns);
  std::error_code ec;
  fs::remove_all("/etc/netns/" + ns, ec);
}

}  // namespace

std::string WhyNoNamespaces() {
  // Worked out once per process and kept, so the probing below is paid for by the first test only.
  static const std::string why = [] {
    if (::geteuid() != 0) return std::string("network namespaces need root (CAP_NET_ADMIN)");
    for (const char* tool : {"ip", "nft", "tc", "ss"}) {
      if (Sh(std::string("command -v ") + tool) != 0)
        return std::string(tool) + " is not installed (Debian packages iproute2, nftables)";
    }
    // Being root is not enough in some containers, so a namespace is really made. It carries the
    // usual prefix, which lets a sweep find it if the process dies before removing it.
    const std::string probe = prefix(::getpid()) + "probe";
    if (Sh("ip netns add " + probe) != 0)
      return std::string("cannot make a network namespace here (no CAP_NET_ADMIN?)");
    removeNs(probe);
    return std::string();
  }();
  return why;
}

void SweepLeftovers(int onlyPid) {
  std::string list;
  if (Sh("ip netns list", &list) != 0) return;
  // `\S+` stops at the blank before the id that ip may append: "kn4242-bic (id: 0)" gives m[0]
  // "kn4242-bic" and m[1] "4242". Names without the prefix are left alone.
  static const std::regex name(R"(^kn(\d+)-\S+)");
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, name)) continue;
    const int pid = std::stoi(m[1]);
    // Signal 0 delivers nothing and only asks whether the pid exists; a refusal for lack of
    // permission still means a running process, hence the check for ESRCH.
    const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (onlyPid ? pid == onlyPid : gone) removeNs(m[0]);
  }
  std::error_code ec;
  // A second pass over /etc/netns finds directories whose namespace is already gone, as after a
  // reboot, and which the list above therefore did not name.
  for (auto it = fs::directory_iterator("/etc/netns", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::smatch m;
    const std::string n = it->path().filename().string();
    if (!std::regex_search(n, m, name)) continue;
    const int pid = std::stoi(m[1]);
    if (onlyPid ? pid == onlyPid : ::kill(pid, 0) != 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string Secs(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

void Figure(const std::string& name, const std::string& value) {
  std::printf("[ FIGURE   ] %s: %s\n", name.c_str(), value.c_str());
  // Flushed at once so that the figure keeps its place among output written by other means and
  // survives an abort.
  std::fflush(stdout);
  ::testing::Test::RecordProperty(name, value);
}

// --- the lab ---

Lab::Lab(const std::string& tag, bool linked) {
  // Interface names are these plus one digit, and Linux allows them 15 characters. With a
  // seven-digit pid, "kn4194304-bic0" already takes 14, so a tag has to stay at two or three
  // characters.
  const std::string base = prefix(::getpid()) + tag;
  c_ = base + "c";
  s_ = base + "s";
  makeNs(c_);
  makeNs(s_);
  // Both ends are created directly inside their namespaces, so neither shows up in the machine's
  // own.
  Sh("ip link add " + clientIf() + " netns " + c_ + " type veth peer name " + serverIf() +
     " netns " + s_);
  // `nodad` skips duplicate address detection; without it the IPv6 address stays tentative for a
  // while and a server binding or answering early could fail.
  in(s_, "ip addr add 198.18.0.2/24 dev " + serverIf() + " && ip addr add fd52:18::2/64 dev " +
             serverIf() + " nodad && ip link set " + serverIf() + " up");
  // The chains have no policy of their own and so accept everything until block() adds a rule to
  // them.
  in(s_,
     "nft add table inet lab && "
     "nft add chain inet lab in '{ type filter hook input priority 0; }' && "
     "nft add chain inet lab out '{ type filter hook output priority 0; }'");
  // Names resolve from the lab's hosts file alone: no lookup ever leaves
  // the namespace.
  fs::create_directories("/etc/netns/" + c_);
  // `ip netns exec` binds over /etc the files it finds in this directory when it starts, so this
  // one and the hosts file are written before anything runs in the client's namespace.
  std::ofstream("/etc/netns/" + c_ + "/nsswitch.conf") << "hosts: files\n";
  setServerAddresses({});
  if (linked) connectClient();
}

Lab::~Lab() {
  // Newest first. This also kills whatever still runs inside, so a server or client a test left
  // behind does not outlive the lab.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) removeNs(*it);
}

void Lab::makeNs(const std::string& ns) {
  Sh("ip netns add " + ns);
  made_.push_back(ns);
  Sh("ip -n " + ns + " link set lo up");
}

void Lab::connectClient() {
  // No route is added by hand: the /24 and /64 prefixes bring connected routes once the link is
  // up.
  in(c_, "ip addr add 198.18.0.1/24 dev " + clientIf() + " && ip addr add fd52:18::1/64 dev " +
             clientIf() + " nodad && ip link set " + clientIf() + " up");
}

std::string Lab::addThird() {
  // Swaps the trailing "s" of the server's name for a "t": "kn4242-bis" becomes "kn4242-bit".
  t_ = s_.substr(0, s_.size() - 1) + "t";
  makeNs(t_);
  const std::string cif = c_ + "1", tif = t_ + "0";
  Sh("ip link add " + cif + " netns " + c_ + " type veth peer name " + tif + " netns " + t_);
  in(c_, "ip addr add 198.18.1.1/24 dev " + cif + " && ip link set " + cif + " up");
  in(t_, "ip addr add 198.18.1.2/24 dev " + tif + " && ip link set " + tif + " up");
  return t_;
}

void Lab::setServerAddresses(const std::vector<std::string>& addrs) {
  std::string text = "127.0.0.1 localhost\n::1 localhost\n";
  // One line per address, so two addresses give the name two records.
  for (const auto& a : addrs) text += a + " " + kServerName + "\n";
  // In place: `ip netns exec` binds this very file over /etc/hosts.
  std::fstream f("/etc/netns/" + c_ + "/hosts", std::ios::in | std::ios::out | std::ios::trunc);
  if (!f.is_open()) f.open("/etc/netns/" + c_ + "/hosts", std::ios::out);
  f << text;
}

int Lab::block(const std::string& rule) {
  // The number is the lab's own, not nft's. It is written into both rules as a comment ("h1",
  // "h2", ...), since the kernel numbers the two rules separately and unblock() needs one key for
  // the pair.
  const int h = ++nextHandle_;
  const std::string tag = " comment \"h" + std::to_string(h) + "\"";
  in(s_, "nft add rule inet lab in iifname " + serverIf() + " " + rule + tag +
             " && nft add rule inet lab out oifname " + serverIf() + " " + rule + tag);
  return h;
}

void Lab::unblock(int h) {
  for (const char* chain : {"in", "out"}) {
    // A fresh string for each chain, because Sh() appends to what it is given.
    std::string listing;
    in(s_, std::string("nft -a list chain inet lab ") + chain, &listing);
    // Group 1 is the number block() chose, group 2 the kernel's handle, which is what nft deletes
    // by. A number that matches no rule removes nothing.
    static const std::regex handle(R"re(comment "h(\d+)" # handle (\d+))re");
    for (std::sregex_iterator it(listing.begin(), listing.end(), handle), end; it != end; ++it) {
      if (std::stoi((*it)[1]) != h) continue;
      in(s_, std::string("nft delete rule inet lab ") + chain + " handle " + (*it)[2].str());
    }
  }
}

int Lab::lose(int percent) {
  return block("numgen random mod 100 < " + std::to_string(percent) + " drop");
}

int Lab::in(const std::string& ns, const std::string& cmd, std::string* out) {
  std::string quoted;
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again. The inner shell then receives `cmd` unchanged, and its &&
  // lists run wholly inside the namespace.
  for (char ch : cmd) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return Sh("ip netns exec " + ns + " sh -c '" + quoted + "'", out);
}

std::unique_ptr<TestServer> Lab::startServer(std::vector<std::string> extra,
                                             const std::string& ns) {
  std::vector<std::string> args = {"--host",         "::",
                                   "--control-port", std::to_string(kControlPort),
                                   "--data-port",    std::to_string(kDataPort),
                                   "--public-host",  "198.18.0.2"};
  // Extra options follow the fixed ones on the command line.
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<TestServer>(args, ns.empty() ? s_ : ns);
}

std::unique_ptr<Process> Lab::startClient(std::vector<TunnelDef> tunnels) {
  const std::string dir = MakeTempDir();
  Config cfg = defaultConfig();
  cfg.ServerAddr = kServerName;
  cfg.AccessCode = "lab-code";
  cfg.ControlPort = kControlPort;
  cfg.DataPort = kDataPort;
  cfg.ClientName = "lab-client";
  cfg.LocalWebPort = kConsolePort;
  cfg.Tunnels = std::move(tunnels);
  std::ofstream(dir + "/config.json", std::ios::binary | std::ios::trunc) << ConfigDocument(cfg);
  std::string ip;
  Sh("command -v ip", &ip);
  while (!ip.empty() && (ip.back() == '\n' || ip.back() == ' ')) ip.pop_back();
  // `ip netns exec` replaces itself with the client instead of forking, so the Process's pid is
  // the client's own; UsageOf() depends on that.
  return std::make_unique<Process>(
      ip, std::vector<std::string>{"netns", "exec", c_, KESTRUNE_CLIENT_BIN, "-dir", dir},
      std::vector<std::string>{"KESTRUNE_QUIET="});
}

// `tunnels` must hold at least one entry, since the last one's registration is what marks the
// client as online.
Lab::Online Lab::startOnline(std::vector<TunnelDef> tunnels, std::vector<std::string> serverExtra) {
  setServerAddresses({"198.18.0.2"});
  Online run;
  run.server = startServer(std::move(serverExtra));
  if (!run.server->ok()) return {};
  // Built before `tunnels` is moved into startClient() below.
  const std::string last = "隧道 " + tunnels.back().Name + " 注册成功";
  run.client = startClient(std::move(tunnels));
  if (!run.client->waitStdout(last, std::chrono::seconds(20))) {
    ADD_FAILURE() << "no \"" << last << "\" in:\n" << run.client->out();
    // Returning an empty Online destroys the server and client started so far, so a caller needs
    // to test only `client`.
    return {};
  }
  return run;
}

// --- traffic ---

tcp::socket ConnectIn(asio::io_context& io, const std::string& ns, int port,
                      const std::string& host) {
  // A socket belongs to the namespace it was created in. connect() opens it while `in` is in
  // scope, and it stays there after the thread has left. A failed connect is not reported here; it
  // shows at the first use of the socket.
  InNetns in(ns);
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address(host), uint16_t(port)}, ec);
  // A read that would wait for ever fails the test instead of hanging it.
  timeval limit{60, 0};
  if (!ec) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

uint64_t SendPattern(tcp::socket& s, const std::atomic<bool>& stop, uint64_t limit) {
  std::vector<uint8_t> buf(64 << 10);
  uint64_t sent = 0;
  // With a full send buffer, send() gives up after a second with EAGAIN, which brings the loop
  // back to look at `stop`. Without it a blackholed connection could hold the thread long after
  // the test asked it to end.
  timeval wait{1, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  while (!stop && sent < limit) {
    // The last chunk is cut to the limit: 100000 bytes go out as 65536 and then 34464.
    const size_t len = size_t(std::min<uint64_t>(buf.size(), limit - sent));
    // The pattern depends on the offset in the whole stream, not in the buffer, so it continues
    // across chunks.
    for (size_t k = 0; k < len; ++k) buf[k] = PatternByte(sent + k);
    size_t off = 0;
    while (off < len && !stop) {
      const ssize_t n = ::send(s.native_handle(), buf.data() + off, len - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += size_t(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      } else {
        // Counts the part of this chunk already taken. The result is what the kernel accepted,
        // which is not necessarily what reached the peer.
        return sent + off;
      }
    }
    sent += off;
  }
  return sent;
}

void ReceivePattern(tcp::socket& s, StreamCheck& c, uint64_t limit) {
  std::vector<uint8_t> buf(64 << 10);
  while (c.bytes < limit) {
    // Never asks for more than is left, so bytes beyond `limit` stay in the socket for a later
    // read.
    const size_t want = size_t(std::min<uint64_t>(buf.size(), limit - c.bytes));
    const ssize_t n = ::recv(s.native_handle(), buf.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and errors look the same here, and a receive timeout is one of them: on a
    // socket from ConnectIn(), 60 s of silence ends the read.
    if (n <= 0) return;
    c.take(buf.data(), size_t(n));
  }
}

NsService::NsService(const std::string& ns, int port, std::function<void(tcp::socket&)> serve,
                     const std::string& host)
    : acc_(io_), serve_(std::move(serve)) {
  {
    // Only the listener has to be created inside; the accepted connections belong to its namespace
    // whichever thread accepts them.
    InNetns in(ns);
    tcp::endpoint at{asio::ip::make_address(host), uint16_t(port)};
    acc_.open(at.protocol());
    acc_.set_option(tcp::acceptor::reuse_address(true));
    acc_.bind(at);
    acc_.listen();
  }
  // Started last, once the listener and the members the thread uses are ready.
  loop_ = std::thread([this] {
    for (;;) {
      auto s = std::make_unique<tcp::socket>(io_);
      boost::system::error_code ec;
      acc_.accept(*s, ec);
      if (ec) return;
      std::lock_guard lk(mu_);
      // The sockets are held by pointer, so `conn` stays valid for its worker when the vector
      // grows.
      tcp::socket& conn = *conns_.emplace_back(std::move(s));
      workers_.emplace_back([this, &conn] { serve_(conn); });
    }
  });
}

// The order matters. Shutting the listener down makes the blocked accept() fail, and joining the
// loop ensures no connection or worker is added afterwards. Only then are the connections shut
// down, which wakes workers blocked on them, and the workers joined. `serve` must return once its
// connection ends, or this waits for ever.
NsService::~NsService() {
  ::shutdown(acc_.native_handle(), SHUT_RDWR);
  loop_.join();
  for (auto& c : conns_) ::shutdown(c->native_handle(), SHUT_RDWR);
  for (auto& w : workers_) w.join();
}

namespace {

// The descriptor keeps its namespace after `in` is gone; the caller owns it and closes it.
int udpSocketIn(const std::string& ns) {
  InNetns in(ns);
  return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

void setReceiveLimit(int fd, std::chrono::milliseconds limit) {
  // `limit` must be below one second, as tv_usec has to stay under 1000000: 200 ms becomes 200000.
  timeval tv{0, suseconds_t(limit.count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The size of datagram `seq`: 100 to 1399 bytes, never the same twice in a row.
size_t datagramSize(uint64_t seq) {
  // For example 0 gives 100, 1 gives 137 and 36 gives 132 (1332 % 1300 = 32). The receiver
  // recomputes the size from the number, so a cut or padded datagram is noticed.
  return 100 + size_t(seq * 37 % 1300);
}

}  // namespace

NsUdpEcho::NsUdpEcho(const std::string& ns, int port) : fd_(udpSocketIn(ns)) {
  const sockaddr_in a = loopback(port);
  ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  // The timeout lets the loop see `stop_` within about 200 ms when no datagram arrives.
  setReceiveLimit(fd_, std::chrono::milliseconds(200));
  loop_ = std::thread([this] {
    std::vector<char> buf(65536);
    while (!stop_) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Zero counts as success: an empty datagram is echoed too, while a timeout (-1) is not.
      if (n >= 0) ::sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

NsUdpEcho::~NsUdpEcho() {
  stop_ = true;
  // Joined before the descriptor is closed, so the thread cannot use a number that has been handed
  // out again.
  loop_.join();
  ::close(fd_);
}

UdpTalk::UdpTalk(const std::string& ns, int port, std::chrono::milliseconds every)
    : fd_(udpSocketIn(ns)) {
  // Connecting fixes the peer, so send() needs no address and recv() takes datagrams from that
  // port alone.
  const sockaddr_in a = loopback(port);
  ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  setReceiveLimit(fd_, std::chrono::milliseconds(200));
  out_ = std::thread([this, every] {
    std::vector<uint8_t> d(2048);
    // The pause sits in the loop's step, so the first datagram leaves at once, and stop() may have
    // to wait out one `every`.
    for (uint64_t seq = 0; !stop_; ++seq, std::this_thread::sleep_for(every)) {
      const size_t n = datagramSize(seq);
      // The number travels in the first 8 bytes in host order, which is enough as both ends are
      // this process.
      std::memcpy(d.data(), &seq, 8);
      for (size_t k = 8; k < n; ++k) d[k] = PatternByte(seq + k);
      if (::send(fd_, d.data(), n, 0) == ssize_t(n)) ++sent_;
    }
  });
  in_ = std::thread([this] {
    std::vector<uint8_t> d(65536);
    uint64_t last = 0;
    bool any = false;
    while (!stop_) {
      const ssize_t n = ::recv(fd_, d.data(), d.size(), 0);
      // Covers the timeout (-1) as well as anything too short to hold a number.
      if (n < 8) continue;
      uint64_t seq = 0;
      std::memcpy(&seq, d.data(), 8);
      // Gaps are accepted, since UDP may lose datagrams, but repeats and reordering are not: 1, 2,
      // 5 passes, while 5, 5 or 5, 4 fails.
      bool ok = size_t(n) == datagramSize(seq) && (!any || seq > last);
      for (size_t k = 8; ok && k < size_t(n); ++k) ok = d[k] == PatternByte(seq + k);
      // Never set back to true, so one bad datagram marks the whole talk.
      if (!ok) intact_ = false;
      last = seq;
      any = true;
      ++back_;
    }
  });
}

// May be called again, as the destructor does after a test has stopped the talk itself: threads
// already joined are skipped.
void UdpTalk::stop() {
  stop_ = true;
  if (out_.joinable()) out_.join();
  if (in_.joinable()) in_.join();
}

UdpTalk::~UdpTalk() {
  stop();
  ::close(fd_);
}

int ActiveConns(const std::string& ns) {
  boost::system::error_code ec;
  auto v = boost::json::parse(ConsoleStatus(ns), ec);
  // An empty body from ConsoleStatus() does not parse and ends here, so an unreachable console
  // cannot pass for zero connections, which is what tests wait for.
  if (ec || !v.is_object() || !v.as_object().contains("tunnels")) return -1;
  int n = 0;
  for (const auto& t : v.at("tunnels").as_array())
    n += int(t.at("activeConns").to_number<int64_t>());
  return n;
}

bool RoundTrip(tcp::socket& s, size_t n) {
  std::vector<uint8_t> out(n), back(n);
  for (size_t k = 0; k < n; ++k) out[k] = PatternByte(k);
  boost::system::error_code ec;
  // All of `n` is written before anything is read, so the echoed bytes have to fit in the buffers
  // along the way; keep `n` modest.
  asio::write(s, asio::buffer(out), ec);
  if (!ec) asio::read(s, asio::buffer(back), ec);
  return !ec && back == out;
}

std::string ConsoleStatus(const std::string& ns, std::chrono::milliseconds* took) {
  const auto start = Clock::now();
  std::string body;
  try {
    // The scope ends with the try block, so the thread has left the namespace again by the time
    // the duration is taken, also after an exception.
    InNetns in(ns);
    body = ConsoleHttp("127.0.0.1", kConsolePort).send("GET", "/api/status").body;
  } catch (const std::exception&) {
    body.clear();
  }
  // Set on failure too, which shows how long an unanswered request took.
  if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return body;
}

Usage UsageOf(int pid) {
  Usage u;
  std::error_code ec;
  // For a process that is gone, neither this directory nor the status file opens, and the figures
  // stay 0.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (KeptPerThread(it->path())) {
      ++u.perThread;
    } else {
      ++u.fds;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Both labels are 8 characters long; the number parsers skip the blanks after them and stop at
    // the unit.
    if (line.rfind("RssAnon:", 0) == 0) u.rssKb = std::stol(line.substr(8));
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
  }
  return u;
}

Clock::time_point WhenLogged(Process& client, const std::string& needle, size_t n,
                             std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  // Counts from the start of the client's output, so a second registration is awaited with `n` =
  // 2, not 1.
  while (client.countStdout(needle) < n) {
    // Gives up early when the client has exited, as no further line can come. The time returned is
    // that of the poll, so it may be some 20 ms late.
    if (Clock::now() >= until || !client.running()) return Clock::time_point::max();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Clock::now();
}

std::vector<std::string> StatusTunnels(const std::string& ns) {
  std::vector<std::string> names;
  boost::system::error_code ec;
  auto v = boost::json::parse(ConsoleStatus(ns), ec);
  // A console that fails to answer gives an empty list, the same as one with no tunnels.
  if (ec || !v.is_object() || !v.as_object().contains("tunnels")) return names;
  for (const auto& t : v.at("tunnels").as_array()) names.emplace_back(t.at("name").as_string());
  return names;
}

::testing::AssertionResult BackAtBaseline(int pid, const Usage& base) {
  // Kept outside the lambda so that the figures below show the last sample, whether or not it
  // passed.
  Usage now;
  const bool back = WaitFor(
      [&] {
        now = UsageOf(pid);
        // Fewer descriptors than before are fine, and one more is tolerated: from 20, 21 passes
        // and 22 does not. The thread count must match exactly. Descriptors kept per thread may
        // exceed the baseline up to MostKeptPerThread() for the current threads.
        return now.fds <= base.fds + 1 &&
               now.perThread <= std::max(base.perThread, MostKeptPerThread(now.threads)) &&
               now.threads == base.threads && now.rssKb <= base.rssKb + 6 * 1024;
      },
      std::chrono::seconds(20));
  Figure("descriptors before/after", std::to_string(base.fds) + "/" + std::to_string(now.fds));
  Figure("threads before/after", std::to_string(base.threads) + "/" + std::to_string(now.threads));
  Figure("anonymous memory before/after",
         std::to_string(base.rssKb) + "/" + std::to_string(now.rssKb) + " kB");
  if (back) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not back at the baseline";
}

TunnelDef Forward(const std::string& name, const std::string& type, int local, int remote) {
  TunnelDef t;
  t.Name = name;
  t.Type = type;
  t.LocalAddr = "127.0.0.1:" + std::to_string(local);
  t.RemotePort = remote;
  return t;
}

std::string LineOf(Process& client, const std::string& needle) {
  const std::string out = client.out();
  const size_t at = out.find(needle);
  if (at == std::string::npos) return "";
  const size_t start = out.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  // If the line has no newline yet, find() gives npos, the length becomes huge and substr() cuts
  // it to the end of the output.
  return out.substr(from, out.find('\n', at) - from);
}

bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit,
             std::chrono::milliseconds step) {
  // The condition is tested before the clock, so it runs at least once even with a zero limit, and
  // once more after the last sleep. The wait can therefore exceed `limit` by a step plus the time
  // ok() takes.
  for (auto until = Clock::now() + limit;; std::this_thread::sleep_for(step)) {
    if (ok()) return true;
    if (Clock::now() >= until) return false;
  }
}

}  // namespace kestrune::test
