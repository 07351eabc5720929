// The least a client of this protocol can do for a forwarded connection: the
// benchmark's yardstick for what the client's own work per connection costs.
// For every newConn it dials the target, dials the data channel, writes the
// preamble and copies bytes both ways, with plain calls on one thread and one
// level-triggered epoll set: no liveness options, no time limits, no
// counters, no log, no checks beyond what keeps it running. Not a client to
// use: it serves the benchmark's fake server only.
//
// Usage: kestrune-bench-floor -dir DIR [-no-web]   (DIR/config.json as the
// client's; the control and data ports and the tunnels are read from it)
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proto/message.h"
#include "sock.h"

namespace {

using bench::ConnectTCP;
using bench::WriteAll;

// The text of a string field in one encoded message, found by its key and
// the opening quote (the fake server writes no escapes in the fields read
// here).
std::string_view Field(std::string_view line, std::string_view pattern) {
  const size_t at = line.find(pattern);
  if (at == std::string_view::npos) return {};
  const size_t from = at + pattern.size();
  return line.substr(from, line.find('"', from) - from);
}

int PortOf(std::string_view hostPort) {
  return std::atoi(std::string(hostPort.substr(hostPort.rfind(':') + 1)).c_str());
}

// One forwarded connection: two sockets, each direction ended or not.
struct Pair {
  int local, data;
  bool ended[2] = {false, false};  // [0]: data -> local, [1]: local -> data
};

class Floor {
 public:
  Floor(int control, int dataPort) : control_(control), dataPort_(dataPort) { add(control_); }

  void run() {
    epoll_event ev[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_, ev, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = ev[i].data.fd;
        if (fd == control_) {
          if (!readControl()) return;
        } else {
          copyFrom(fd);
        }
      }
    }
  }

 private:
  void add(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  }

  bool readControl() {
    char buf[16384];
    const ssize_t n = ::read(control_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, size_t(n));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (Field(line, R"("type":")") == "newConn") open(line);
    }
    return true;
  }

  void open(std::string_view line) {
    const int local = ConnectTCP(PortOf(Field(line, R"("target":")")));
    if (local < 0) return;
    const int data = ConnectTCP(dataPort_);
    const std::string preamble = std::string(Field(line, R"("connId":")")) + "\n";
    if (data < 0 || !WriteAll(data, preamble.data(), preamble.size())) {
      ::close(local);
      if (data >= 0) ::close(data);
      return;
    }
    auto* p = new Pair{local, data};
    pairs_[local] = p;
    pairs_[data] = p;
    add(local);
    add(data);
  }

  void copyFrom(int fd) {
    const auto it = pairs_.find(fd);
    if (it == pairs_.end()) return;
    Pair* p = it->second;
    const bool fromLocal = fd == p->local;
    const int to = fromLocal ? p->data : p->local;
    bool& ended = p->ended[fromLocal ? 1 : 0];
    const ssize_t n = ::read(fd, buf_, sizeof buf_);
    if (n > 0 && WriteAll(to, buf_, size_t(n))) return;
    ended = true;
    ::shutdown(to, SHUT_WR);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    if (!p->ended[0] || !p->ended[1]) return;
    pairs_.erase(p->local);
    pairs_.erase(p->data);
    ::close(p->local);
    ::close(p->data);
    delete p;
  }

  int epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  int control_;
  int dataPort_;
  std::string pending_;
  std::unordered_map<int, Pair*> pairs_;
  char buf_[65536];
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "-dir") {
    std::fprintf(stderr, "usage: kestrune-bench-floor -dir DIR [-no-web]\n");
    return 2;
  }
  std::ifstream in(std::string(argv[2]) + "/config.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto cfg = boost::json::parse(text.str()).as_object();
  const int control = ConnectTCP(int(cfg.at("controlPort").as_int64()));
  if (control < 0) return 1;

  kestrune::Message auth;
  auth.Type = "auth";
  auth.Token = std::string(cfg.at("token").as_string());
  kestrune::Message reg;
  reg.Type = "register";
  for (const auto& t : cfg.at("tunnels").as_array()) {
    kestrune::TunnelDef d;
    d.Name = std::string(t.at("name").as_string());
    d.Type = std::string(t.at("type").as_string());
    d.LocalAddr = std::string(t.at("localAddr").as_string());
    reg.Tunnels.push_back(d);
  }
  const std::string hello = kestrune::EncodeLine(auth) + kestrune::EncodeLine(reg);
  if (!WriteAll(control, hello.data(), hello.size())) return 1;
  auto floor = std::make_unique<Floor>(control, int(cfg.at("dataPort").as_int64()));
  floor->run();
  return 0;
}
