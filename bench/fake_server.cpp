#include "fake_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "json/json_bind.h"
#include "proto/message.h"
#include "sock.h"

namespace bench {

using kestrune::Message;

namespace {

// The preamble as a server would read it, in one look and one read, not a
// call per byte (the harness shares the cores with the relay it measures);
// nothing behind the line feed is taken.
bool ReadPreamble(int fd, std::string& line) {
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
  const void* end = n > 0 ? std::memchr(buf, '\n', size_t(n)) : nullptr;
  if (!end) return ReadLine(fd, line);
  const size_t len = size_t(static_cast<const char*>(end) - buf);
  if (!ReadExact(fd, buf, len + 1)) return false;
  line.assign(buf, len);
  return true;
}

}  // namespace

FakeServer::FakeServer() {
  controlFd_ = ListenTCP(controlPort);
  dataFd_ = ListenTCP(dataPort);
  control_ = std::thread([this] { serveControl(); });
}

FakeServer::~FakeServer() {
  ::shutdown(controlFd_, SHUT_RDWR);
  ::shutdown(dataFd_, SHUT_RDWR);
  {
    std::lock_guard lk(mu_);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }
  control_.join();
  CloseFd(controlFd_);
  CloseFd(dataFd_);
  for (auto& [id, fd] : arrived_) CloseFd(fd);
}

void FakeServer::sendLine(const std::string& line) {
  std::lock_guard lk(mu_);
  if (conn_ >= 0) WriteAll(conn_, line.data(), line.size());
}

void FakeServer::serveControl() {
  for (;;) {
    int fd = AcceptTCP(controlFd_);
    if (fd < 0) return;
    {
      std::lock_guard lk(mu_);
      conn_ = fd;
    }
    std::string line;
    while (ReadLine(fd, line)) {
      Message in;
      if (kestrune::DecodeJson(line, in)) continue;
      Message out;
      if (in.Type == "auth") {
        out.Type = "authResp";
        out.OK = true;
        out.Version = "1.0.0";
        std::lock_guard lk(mu_);
        out.DataPort = announcedDataPort_ > 0 ? announcedDataPort_ : dataPort;
        out.PublicHost = "127.0.0.1";
      } else if (in.Type == "register") {
        out.Type = "registerResp";
        for (const auto& t : in.Tunnels) out.Results.push_back({t.Name, true, "", 0});
        std::lock_guard lk(mu_);
        registered_ = in.Tunnels.size();
        cv_.notify_all();
      } else if (in.Type == "heartbeat") {
        out.Type = "heartbeatResp";
        std::lock_guard lk(mu_);
        ++heartbeats_;
      } else {
        continue;
      }
      sendLine(kestrune::EncodeLine(out));
    }
    std::lock_guard lk(mu_);
    CloseFd(conn_);
    conn_ = -1;
  }
}

bool FakeServer::waitRegistered(size_t tunnels, std::chrono::seconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return registered_ >= tunnels; });
}

uint64_t FakeServer::ask(const std::string& tunnel, const std::string& target, bool udp) {
  Message m;
  m.Type = "newConn";
  m.Tunnel = tunnel;
  m.Target = target;
  m.UDP = udp;
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (conn_ < 0) return 0;  // between control connections: nobody to ask
    id = ++nextId_;
  }
  m.ConnID = std::to_string(id);
  sendLine(kestrune::EncodeLine(m));
  return id;
}

std::pair<uint64_t, int> FakeServer::acceptOne() {
  const int fd = AcceptTCP(dataFd_);
  if (fd < 0) return {0, -1};
  std::string connId;
  if (!ReadPreamble(fd, connId)) {
    CloseFd(fd);
    return {0, -1};
  }
  return {std::strtoull(connId.c_str(), nullptr, 10), fd};
}

int FakeServer::open(const std::string& tunnel, const std::string& target, bool udp) {
  const uint64_t id = ask(tunnel, target, udp);
  if (id == 0) return -1;
  // The data channel is accepted here, by the thread that measures: a
  // hand-off from an accepting thread would add a wake-up of the harness to
  // every set-up, which the reference relays never pay.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (auto it = arrived_.find(id); it != arrived_.end()) {
      const int fd = it->second;
      arrived_.erase(it);
      return fd;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd ready{dataFd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) != 1) return -1;
    // Filed by its id: the one asked for is taken at the top of the loop; a
    // late one for a request given up on stays until the end.
    const auto [got, fd] = acceptOne();
    if (fd < 0) return -1;
    arrived_[got] = fd;
  }
}

void FakeServer::announceDataPort(int port) {
  std::lock_guard lk(mu_);
  announcedDataPort_ = port;
}

void FakeServer::dropControl() {
  std::lock_guard lk(mu_);
  if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
}

int64_t FakeServer::heartbeats() {
  std::lock_guard lk(mu_);
  return heartbeats_;
}

}  // namespace bench
