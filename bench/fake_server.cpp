#include "fake_server.h"

#include <sys/socket.h>

#include <boost/json.hpp>

#include "proto/message.h"
#include "sock.h"

namespace bench {

using kestrune::Message;

FakeServer::FakeServer() {
  controlFd_ = ListenTCP(controlPort);
  dataFd_ = ListenTCP(dataPort);
  control_ = std::thread([this] { serveControl(); });
  data_ = std::thread([this] { serveData(); });
}

FakeServer::~FakeServer() {
  ::shutdown(controlFd_, SHUT_RDWR);
  ::shutdown(dataFd_, SHUT_RDWR);
  {
    std::lock_guard lk(mu_);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }
  control_.join();
  data_.join();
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
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      Message in;
      if (ec || kestrune::FromJson(v, in)) continue;
      Message out;
      if (in.Type == "auth") {
        out.Type = "authResp";
        out.OK = true;
        out.Version = "1.0.0";
        out.DataPort = dataPort;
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

void FakeServer::serveData() {
  for (;;) {
    int fd = AcceptTCP(dataFd_);
    if (fd < 0) return;
    std::string id;
    if (!ReadLine(fd, id)) {
      CloseFd(fd);
      continue;
    }
    std::lock_guard lk(mu_);
    arrived_[id] = fd;
    cv_.notify_all();
  }
}

bool FakeServer::waitRegistered(size_t tunnels, std::chrono::seconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return registered_ >= tunnels; });
}

int FakeServer::open(const std::string& tunnel, const std::string& target, bool udp) {
  Message m;
  m.Type = "newConn";
  m.Tunnel = tunnel;
  m.Target = target;
  m.UDP = udp;
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (conn_ < 0) return -1;  // between control connections: nobody to ask
    id = ++nextId_;
  }
  m.ConnID = std::to_string(id);
  sendLine(kestrune::EncodeLine(m));
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return arrived_.count(m.ConnID) > 0; })) {
    return -1;
  }
  int fd = arrived_[m.ConnID];
  arrived_.erase(m.ConnID);
  return fd;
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
