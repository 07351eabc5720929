// A TCP relay on 127.0.0.1 in the test process, in front of another
// loopback port, that keeps the first bytes each accepted connection sends:
// what a client put on the wire, as anyone on the path would see it.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {

class WireTap {
 public:
  // Relays to 127.0.0.1:`target`, keeping up to `keep` bytes per connection.
  explicit WireTap(int target, size_t keep = 64 << 10);
  ~WireTap();  // cuts every relayed connection
  WireTap(const WireTap&) = delete;
  WireTap& operator=(const WireTap&) = delete;

  int port() const { return port_; }
  // What each connection sent towards the target so far, in the order they
  // were accepted.
  std::vector<std::string> sent() const;

 private:
  void acceptLoop();
  void relay(size_t index, int client);

  int target_;
  size_t keep_;
  int port_ = 0;
  int listener_ = -1;
  int stop_[2] = {-1, -1};  // closing its write end wakes every thread
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  std::vector<int> open_;  // sockets of the relays still running
  std::list<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace kestrune::test
