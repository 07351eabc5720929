#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

// The local services that the relays forward to, all on 127.0.0.1:
// sink (reads until EOF, then closes), source (writes `sourceBytes`, then
// closes), echo (TCP, any number of connections) and a UDP echo.
class Targets {
 public:
  explicit Targets(uint64_t sourceBytes);
  ~Targets();
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;

  int sinkPort = 0, sourcePort = 0, echoPort = 0, udpPort = 0;

 private:
  void serveSink();
  void serveSource();
  void serveEcho();
  void serveUDP();

  uint64_t sourceBytes_;
  int sinkFd_, sourceFd_, echoFd_, udpFd_;
  int wakeFd_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace bench
