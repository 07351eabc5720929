#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

class FakeServer;

// What the load did so far; every counter only grows.
struct LoadCounts {
  std::atomic<int64_t> tcpRounds{0}, tcpFailures{0};
  std::atomic<int64_t> udpRounds{0}, udpFailures{0};
  std::atomic<int64_t> consolePolls{0}, consoleFailures{0};
  std::atomic<int64_t> reconnects{0};
};

// The soak's traffic: `tcp` workers that each keep one forwarded connection
// busy and replace it after a few echoed exchanges, `udp` workers doing the
// same with datagram sessions, a console poll every 2 s and a forced
// reconnect every `reconnectEvery` seconds. Runs until stop().
class Load {
 public:
  Load(FakeServer& server, int consolePort, int tcp, int udp, int reconnectEvery);
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void stop();
  const LoadCounts& counts() const { return counts_; }

 private:
  void tcpWorker(unsigned seed);
  void udpWorker(unsigned seed);
  void pollConsole();
  void reconnectLoop(int every);
  bool sleepUnlessStopped(int ms);

  FakeServer& server_;
  int consolePort_;
  LoadCounts counts_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace bench
