#include "lab.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "console_http_client.h"

namespace kestrune::test {

namespace fs = std::filesystem;

int Sh(const std::string& cmd, std::string* out) {
  std::string line = "(" + cmd + ") 2>&1";
  if (!out) line += " >/dev/null";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    if (out) out->append(buf, n);
  }
  const int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

namespace {

std::string prefix(int pid) {
  return "kn" + std::to_string(pid) + "-";
}

void removeNs(const std::string& ns) {
  Sh("for p in $(ip netns pids " + ns + "); do kill -9 $p; done; ip netns del " + ns);
  std::error_code ec;
  fs::remove_all("/etc/netns/" + ns, ec);
}

}  // namespace

std::string WhyNoNamespaces() {
  static const std::string why = [] {
    if (::geteuid() != 0) return std::string("network namespaces need root (CAP_NET_ADMIN)");
    for (const char* tool : {"ip", "nft", "tc", "ss"}) {
      if (Sh(std::string("command -v ") + tool) != 0)
        return std::string(tool) + " is not installed (Debian packages iproute2, nftables)";
    }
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
  static const std::regex name(R"(^kn(\d+)-\S+)");
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, name)) continue;
    const int pid = std::stoi(m[1]);
    const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (onlyPid ? pid == onlyPid : gone) removeNs(m[0]);
  }
  std::error_code ec;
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
  std::fflush(stdout);
  ::testing::Test::RecordProperty(name, value);
}

// --- the lab ---

Lab::Lab(const std::string& tag, bool linked) {
  const std::string base = prefix(::getpid()) + tag;
  c_ = base + "c";
  s_ = base + "s";
  makeNs(c_);
  makeNs(s_);
  Sh("ip link add " + clientIf() + " netns " + c_ + " type veth peer name " + serverIf() +
     " netns " + s_);
  in(s_, "ip addr add 198.18.0.2/24 dev " + serverIf() + " && ip addr add fd52:18::2/64 dev " +
             serverIf() + " nodad && ip link set " + serverIf() + " up");
  in(s_,
     "nft add table inet lab && "
     "nft add chain inet lab in '{ type filter hook input priority 0; }' && "
     "nft add chain inet lab out '{ type filter hook output priority 0; }'");
  // Names resolve from the lab's hosts file alone: no lookup ever leaves
  // the namespace.
  fs::create_directories("/etc/netns/" + c_);
  std::ofstream("/etc/netns/" + c_ + "/nsswitch.conf") << "hosts: files\n";
  setServerAddresses({});
  if (linked) connectClient();
}

Lab::~Lab() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) removeNs(*it);
}

void Lab::makeNs(const std::string& ns) {
  Sh("ip netns add " + ns);
  made_.push_back(ns);
  Sh("ip -n " + ns + " link set lo up");
}

void Lab::connectClient() {
  in(c_, "ip addr add 198.18.0.1/24 dev " + clientIf() + " && ip addr add fd52:18::1/64 dev " +
             clientIf() + " nodad && ip link set " + clientIf() + " up");
}

std::string Lab::addThird() {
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
  for (const auto& a : addrs) text += a + " " + kServerName + "\n";
  // In place: `ip netns exec` binds this very file over /etc/hosts.
  std::fstream f("/etc/netns/" + c_ + "/hosts", std::ios::in | std::ios::out | std::ios::trunc);
  if (!f.is_open()) f.open("/etc/netns/" + c_ + "/hosts", std::ios::out);
  f << text;
}

int Lab::block(const std::string& rule) {
  const int h = ++nextHandle_;
  const std::string tag = " comment \"h" + std::to_string(h) + "\"";
  in(s_, "nft add rule inet lab in iifname " + serverIf() + " " + rule + tag +
             " && nft add rule inet lab out oifname " + serverIf() + " " + rule + tag);
  return h;
}

void Lab::unblock(int h) {
  for (const char* chain : {"in", "out"}) {
    std::string listing;
    in(s_, std::string("nft -a list chain inet lab ") + chain, &listing);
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
  for (char ch : cmd) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return Sh("ip netns exec " + ns + " sh -c '" + quoted + "'", out);
}

std::unique_ptr<TestServer> Lab::startServer(std::vector<std::string> extra,
                                             const std::string& ns) {
  std::vector<std::string> args = {"--host",         "::",
                                   "--control-port", std::to_string(kControlPort),
                                   "--data-port",    std::to_string(kDataPort),
                                   "--public-host",  "198.18.0.2"};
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
  return std::make_unique<Process>(
      ip, std::vector<std::string>{"netns", "exec", c_, KESTRUNE_CLIENT_BIN, "-dir", dir},
      std::vector<std::string>{"KESTRUNE_QUIET="});
}

// --- traffic ---

tcp::socket ConnectIn(asio::io_context& io, const std::string& ns, int port,
                      const std::string& host) {
  InNetns in(ns);
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address(host), uint16_t(port)}, ec);
  // A read that would wait for ever fails the test instead of hanging it.
  timeval limit{60, 0};
  if (!ec) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

uint64_t SendPattern(tcp::socket& s, const std::atomic<bool>& stop) {
  std::vector<uint8_t> buf(64 << 10);
  uint64_t sent = 0;
  timeval limit{1, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  while (!stop) {
    for (size_t k = 0; k < buf.size(); ++k) buf[k] = PatternByte(sent + k);
    size_t off = 0;
    while (off < buf.size() && !stop) {
      const ssize_t n = ::send(s.native_handle(), buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += size_t(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      } else {
        return sent + off;
      }
    }
    sent += off;
  }
  return sent;
}

StreamCheck ReceivePattern(tcp::socket& s) {
  StreamCheck c;
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return c;
    c.take(buf.data(), size_t(n));
  }
}

NsService::NsService(const std::string& ns, int port, std::function<void(tcp::socket&)> serve)
    : acc_(io_), serve_(std::move(serve)) {
  {
    InNetns in(ns);
    tcp::endpoint at{asio::ip::make_address("127.0.0.1"), uint16_t(port)};
    acc_.open(at.protocol());
    acc_.set_option(tcp::acceptor::reuse_address(true));
    acc_.bind(at);
    acc_.listen();
  }
  loop_ = std::thread([this] {
    for (;;) {
      auto s = std::make_unique<tcp::socket>(io_);
      boost::system::error_code ec;
      acc_.accept(*s, ec);
      if (ec) return;
      std::lock_guard lk(mu_);
      tcp::socket& conn = *conns_.emplace_back(std::move(s));
      workers_.emplace_back([this, &conn] { serve_(conn); });
    }
  });
}

NsService::~NsService() {
  ::shutdown(acc_.native_handle(), SHUT_RDWR);
  loop_.join();
  for (auto& c : conns_) ::shutdown(c->native_handle(), SHUT_RDWR);
  for (auto& w : workers_) w.join();
}

bool RoundTrip(tcp::socket& s, size_t n) {
  std::vector<uint8_t> out(n), back(n);
  for (size_t k = 0; k < n; ++k) out[k] = PatternByte(k);
  boost::system::error_code ec;
  asio::write(s, asio::buffer(out), ec);
  if (!ec) asio::read(s, asio::buffer(back), ec);
  return !ec && back == out;
}

std::string ConsoleStatus(const std::string& ns, std::chrono::milliseconds* took) {
  const auto start = Clock::now();
  std::string body;
  try {
    InNetns in(ns);
    body = ConsoleHttp("127.0.0.1", kConsolePort).send("GET", "/api/status").body;
  } catch (const std::exception&) {
    body.clear();
  }
  if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return body;
}

Usage UsageOf(int pid) {
  Usage u;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) u.rssKb = std::stol(line.substr(8));
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
  }
  return u;
}

Clock::time_point WhenLogged(Process& client, const std::string& needle, size_t n,
                             std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (client.countStdout(needle) < n) {
    if (Clock::now() >= until || !client.running()) return Clock::time_point::max();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Clock::now();
}

std::vector<std::string> StatusTunnels(const std::string& ns) {
  std::vector<std::string> names;
  boost::system::error_code ec;
  auto v = boost::json::parse(ConsoleStatus(ns), ec);
  if (ec || !v.is_object() || !v.as_object().contains("tunnels")) return names;
  for (const auto& t : v.at("tunnels").as_array()) names.emplace_back(t.at("name").as_string());
  return names;
}

bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit,
             std::chrono::milliseconds step) {
  for (auto until = Clock::now() + limit;; std::this_thread::sleep_for(step)) {
    if (ok()) return true;
    if (Clock::now() >= until) return false;
  }
}

}  // namespace kestrune::test
