#include "relays.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child.h"
#include "fake_server.h"
#include "procstat.h"
#include "sock.h"

namespace bench {

namespace {

int PortOf(const Targets& t, Service s) {
  switch (s) {
    case Service::Sink:
      return t.sinkPort;
    case Service::Source:
      return t.sourcePort;
    case Service::Echo:
      break;
  }
  return t.echoPort;
}

constexpr std::array<Service, 3> kServices{Service::Sink, Service::Source, Service::Echo};

// socat moves at most this much per read; its default is 8 KiB.
constexpr const char* kSocatBuffer = "262144";

// Its listen backlog defaults to 5: connections set up 16 at a time would
// have their SYNs dropped and retried a second later.
constexpr const char* kSocatBacklog = "1024";

long PipeMaxSize() {
  std::ifstream in("/proc/sys/fs/pipe-max-size");
  long v = 0;
  return in >> v ? v : 0;
}

class Direct : public Relay {
 public:
  explicit Direct(const Targets& t) : t_(t) {}
  std::string name() const override { return "direct"; }
  int open(Service s) override { return ConnectTCP(PortOf(t_, s)); }
  int pid(Service) const override { return -1; }

 private:
  const Targets& t_;
};

class ClientRelay : public Relay {
 public:
  ClientRelay(const Targets& t, const std::string& bin, int extraTunnels, std::string name,
              const PathMaker* path = nullptr)
      : name_(std::move(name)), dir_(TempDir()) {
    for (Service s : kServices) targets_[size_t(s)] = "127.0.0.1:" + std::to_string(PortOf(t, s));
    const std::string& dir = dir_;
    std::string tunnels = "{\"name\":\"bench\",\"type\":\"tcp\",\"localAddr\":\"127.0.0.1:" +
                          std::to_string(t.echoPort) +
                          "\"},{\"name\":\"udp\",\"type\":\"udp\",\"localAddr\":\"127.0.0.1:" +
                          std::to_string(t.udpPort) + "\"}";
    for (int i = 0; i < extraTunnels; ++i) {
      tunnels += ",{\"name\":\"idle" + std::to_string(i) +
                 "\",\"type\":\"tcp\",\"localAddr\":\"127.0.0.1:" + std::to_string(t.echoPort) +
                 "\"}";
    }
    int controlPort = server_.controlPort, dataPort = server_.dataPort;
    std::string more;
    // Without a path nothing reads the console: it is left off.
    std::vector<std::string> argv{bin, "-dir", dir};
    if (!path) argv.push_back("-no-web");
    if (path) {
      path_ = (*path)(server_);
      if (!path_) return;
      controlPort = path_->controlPort();
      dataPort = path_->dataPort();
      server_.announceDataPort(dataPort);
      consolePort_ = FreePort();
      more = path_->config() +
             ",\"localWebBind\":\"127.0.0.1\",\"localWebPort\":" + std::to_string(consolePort_);
    }
    WriteFile(dir + "/config.json",
              "{\"serverAddr\":\"127.0.0.1\",\"token\":\"bench\",\"controlPort\":" +
                  std::to_string(controlPort) + ",\"dataPort\":" + std::to_string(dataPort) +
                  ",\"clientName\":\"bench\"" + more + ",\"tunnels\":[" + tunnels + "]}");
    child_ = std::make_unique<Child>(argv, std::vector<std::string>{"KESTRUNE_QUIET=1"});
    ok_ = server_.waitRegistered(size_t(2 + extraTunnels), std::chrono::seconds(15));
  }
  ~ClientRelay() override {
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_ && child_ && child_->pid() > 0; }
  std::string name() const override { return name_; }
  int open(Service s) override { return server_.open("bench", targets_[size_t(s)], false); }
  int begin(Service s, uint64_t& ticket) override {
    ticket = server_.ask("bench", targets_[size_t(s)], false);
    return -1;
  }
  int arrivals() const override { return server_.dataListener(); }
  std::pair<uint64_t, int> arrived() override { return server_.acceptOne(); }
  int pid(Service) const override { return child_->pid(); }
  double cpuSeconds(Service s) const override {
    if (!path_) return Relay::cpuSeconds(s);
    // A wrapper beside the client may run a thread per connection, whose
    // time only the tick counts keep once it has ended; the client is
    // counted the same way, so that the columns compare like with like.
    double sum = TickCpuSeconds(child_->pid());
    for (int p : path_->pids()) sum += TickCpuSeconds(p);
    return sum;
  }
  bool forks() const override { return path_ && !path_->pids().empty(); }
  FakeServer& server() { return server_; }
  int consolePort() const { return consolePort_; }

 private:
  std::string name_;
  std::string dir_;                     // its configuration and log, removed once it has ended
  std::array<std::string, 3> targets_;  // the newConn target per service
  FakeServer server_;
  // Ended after the client and before the server, so that neither the
  // client nor the path sees its other end vanish first.
  std::unique_ptr<ServerPath> path_;
  std::unique_ptr<Child> child_;
  int consolePort_ = 0;
  bool ok_ = false;
};

// Listens on one port per service and forwards each to its target.
class PortRelay : public Relay {
 public:
  PortRelay(std::string name, const Targets& t, bool forks = false)
      : name_(std::move(name)), forks_(forks) {
    for (size_t i = 0; i < kServices.size(); ++i) {
      ports_[i] = FreePort();
      targets_[i] = PortOf(t, kServices[i]);
    }
  }
  std::string name() const override { return name_; }
  int open(Service s) override { return ConnectTCP(ports_[index(s)]); }
  int pid(Service s) const override {
    const auto& c = children_.size() == 1 ? children_[0] : children_[index(s)];
    return c->pid();
  }
  bool forks() const override { return forks_; }
  bool started() const {
    for (int p : ports_) {
      if (!WaitListening(p)) return false;
    }
    return true;
  }

  static size_t index(Service s) { return size_t(s); }
  std::string name_;
  bool forks_;
  std::array<int, 3> ports_{}, targets_{};
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace

double Relay::cpuSeconds(Service s) const {
  return pid(s) > 0 ? CpuSeconds(pid(s)) : 0;
}

std::unique_ptr<Relay> MakeDirect(const Targets& t) {
  return std::make_unique<Direct>(t);
}

std::unique_ptr<Relay> MakeClient(const Targets& t, const std::string& bin, int extraTunnels,
                                  const std::string& name) {
  auto r = std::make_unique<ClientRelay>(t, bin, extraTunnels, name);
  if (!r->ok()) return nullptr;
  return r;
}

std::unique_ptr<Relay> MakeClientVia(const Targets& t, const std::string& bin,
                                     const std::string& name, const PathMaker& path) {
  auto r = std::make_unique<ClientRelay>(t, bin, 0, name, &path);
  if (!r->ok()) return nullptr;
  return r;
}

int ConsolePortOf(Relay& client) {
  return static_cast<ClientRelay&>(client).consolePort();
}

std::unique_ptr<Relay> MakeHaproxy(const Targets& t, const std::string& bin) {
  auto r = std::make_unique<PortRelay>("haproxy", t);
  const std::string dir = TempDir();
  // Tuned as its documentation advises for TCP splicing: splice both ways
  // and pipes as large as the system allows.
  std::string cfg = "global\n  maxconn 6000\n";
  if (const long pipe = PipeMaxSize(); pipe > 0)
    cfg += "  tune.pipesize " + std::to_string(pipe) + "\n";
  cfg +=
      "defaults\n  mode tcp\n  option splice-request\n  option splice-response\n"
      "  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n";
  for (size_t i = 0; i < kServices.size(); ++i) {
    cfg += "listen l" + std::to_string(i) + "\n  bind 127.0.0.1:" + std::to_string(r->ports_[i]) +
           "\n  server s 127.0.0.1:" + std::to_string(r->targets_[i]) + "\n";
  }
  WriteFile(dir + "/haproxy.cfg", cfg);
  r->children_.push_back(
      std::make_unique<Child>(std::vector<std::string>{bin, "-db", "-f", dir + "/haproxy.cfg"}));
  if (!r->started()) return nullptr;
  return r;
}

std::unique_ptr<Relay> MakeSocat(const Targets& t, const std::string& bin) {
  auto r = std::make_unique<PortRelay>("socat", t, true);
  for (size_t i = 0; i < kServices.size(); ++i) {
    r->children_.push_back(std::make_unique<Child>(std::vector<std::string>{
        bin, "-b", kSocatBuffer,
        "TCP4-LISTEN:" + std::to_string(r->ports_[i]) +
            ",bind=127.0.0.1,fork,reuseaddr,nodelay,backlog=" + kSocatBacklog,
        "TCP4:127.0.0.1:" + std::to_string(r->targets_[i]) + ",nodelay"}));
  }
  if (!r->started()) return nullptr;
  return r;
}

std::unique_ptr<Child> StartSocatUDP(const Targets& t, const std::string& bin, int& port) {
  CloseFd(BindUDP(port));
  auto c = std::make_unique<Child>(std::vector<std::string>{
      bin, "-b", kSocatBuffer,
      "UDP4-LISTEN:" + std::to_string(port) +
          ",bind=127.0.0.1,reuseaddr,rcvbuf=" + std::to_string(kUDPRoom),
      "UDP4:127.0.0.1:" + std::to_string(t.udpPort) + ",rcvbuf=" + std::to_string(kUDPRoom)});
  // Nothing to connect to before it reads: give it time to bind.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return c;
}

FakeServer& ServerOf(Relay& client) {
  return static_cast<ClientRelay&>(client).server();
}

}  // namespace bench
