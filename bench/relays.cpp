#include "relays.h"

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include "child.h"
#include "fake_server.h"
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

int FreePort() {
  int port = 0;
  CloseFd(ListenTCP(port));
  return port;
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
  ClientRelay(const Targets& t, const std::string& bin, int extraTunnels, std::string name)
      : name_(std::move(name)) {
    for (Service s : kServices) targets_[size_t(s)] = "127.0.0.1:" + std::to_string(PortOf(t, s));
    const std::string dir = TempDir();
    std::string tunnels = "{\"name\":\"bench\",\"type\":\"tcp\",\"localAddr\":\"127.0.0.1:" +
                          std::to_string(t.echoPort) +
                          "\"},{\"name\":\"udp\",\"type\":\"udp\",\"localAddr\":\"127.0.0.1:" +
                          std::to_string(t.udpPort) + "\"}";
    for (int i = 0; i < extraTunnels; ++i) {
      tunnels += ",{\"name\":\"idle" + std::to_string(i) +
                 "\",\"type\":\"tcp\",\"localAddr\":\"127.0.0.1:" + std::to_string(t.echoPort) +
                 "\"}";
    }
    WriteFile(dir + "/config.json",
              "{\"serverAddr\":\"127.0.0.1\",\"token\":\"bench\",\"controlPort\":" +
                  std::to_string(server_.controlPort) +
                  ",\"dataPort\":" + std::to_string(server_.dataPort) +
                  ",\"clientName\":\"bench\",\"tunnels\":[" + tunnels + "]}");
    child_ = std::make_unique<Child>(std::vector<std::string>{bin, "-dir", dir, "-no-web"},
                                     std::vector<std::string>{"KESTRUNE_QUIET=1"});
    ok_ = server_.waitRegistered(size_t(2 + extraTunnels), std::chrono::seconds(15));
  }
  bool ok() const { return ok_ && child_->pid() > 0; }
  std::string name() const override { return name_; }
  int open(Service s) override { return server_.open("bench", targets_[size_t(s)], false); }
  int begin(Service s, uint64_t& ticket) override {
    ticket = server_.ask("bench", targets_[size_t(s)], false);
    return -1;
  }
  int arrivals() const override { return server_.dataListener(); }
  std::pair<uint64_t, int> arrived() override { return server_.acceptOne(); }
  int pid(Service) const override { return child_->pid(); }
  FakeServer& server() { return server_; }

 private:
  std::string name_;
  std::array<std::string, 3> targets_;  // the newConn target per service
  FakeServer server_;
  std::unique_ptr<Child> child_;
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

std::unique_ptr<Relay> MakeDirect(const Targets& t) {
  return std::make_unique<Direct>(t);
}

std::unique_ptr<Relay> MakeClient(const Targets& t, const std::string& bin, int extraTunnels,
                                  const std::string& name) {
  auto r = std::make_unique<ClientRelay>(t, bin, extraTunnels, name);
  if (!r->ok()) return nullptr;
  return r;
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
