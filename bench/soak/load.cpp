/*
 * Keeps a client busy from several threads: TCP and datagram workers open connections through the
 * fake server and check the echoes, one thread polls the console and one drops the control
 * connection. They share the stop flag and the atomic counters, so counts can be read while the
 * load runs. The constructor starts every thread; stop() sets the flag and joins them.
 */
#include "load.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <random>
#include <string>

#include "fake_server.h"
#include "sock.h"

namespace bench {

namespace {

// Bounds each blocking send and receive, so a stalled peer becomes a failure and cannot hold up
// the join in stop() for good.
void ReadLimit(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One HTTP/1.0 GET on a fresh connection; true for a 200 answer.
bool Get(int port, const std::string& target) {
  int fd = ConnectTCP(port);
  if (fd < 0) return false;
  ReadLimit(fd, 10);
  std::string req =
      "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::string answer;
  if (WriteAll(fd, req.data(), req.size())) {
    char buf[16384];
    // Reads until the server closes, as HTTP/1.0 allows; an error or the timeout also ends the
    // loop, and only the status line decides the result.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  }
  CloseFd(fd);
  return answer.rfind("HTTP/1.1 200", 0) == 0 || answer.rfind("HTTP/1.0 200", 0) == 0;
}

}  // namespace

Load::Load(FakeServer& server, int consolePort, int tcp, int udp, int reconnectEvery)
    : server_(server), consolePort_(consolePort) {
  // The index is the seed, so a worker draws the same sizes and letters in every run.
  for (int i = 0; i < tcp; ++i) threads_.emplace_back([this, i] { tcpWorker(unsigned(i)); });
  for (int i = 0; i < udp; ++i) threads_.emplace_back([this, i] { udpWorker(unsigned(i)); });
  threads_.emplace_back([this] { pollConsole(); });
  threads_.emplace_back([this, reconnectEvery] { reconnectLoop(reconnectEvery); });
}

Load::~Load() {
  stop();
}

void Load::stop() {
  stop_ = true;
  for (auto& t : threads_) {
    // joinable() lets the destructor call stop() again after an explicit one.
    if (t.joinable()) t.join();
  }
}

bool Load::sleepUnlessStopped(int ms) {
  // Sleeps in 50 ms slices so that a long wait notices stop() quickly; 200 ms is four slices. The
  // result serves directly as a loop condition.
  for (int slept = 0; slept < ms && !stop_; slept += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !stop_;
}

// Each connection carries 1..8 exchanges of 1 byte..32 KiB, each echoed and
// checked, then closes; a new one takes its place at once.
void Load::tcpWorker(unsigned seed) {
  std::mt19937 rng(seed);
  std::string out, in;
  while (!stop_) {
    int fd = server_.open("bench", "", false);
    if (fd < 0) {
      ++counts_.tcpFailures;
      sleepUnlessStopped(200);
      continue;
    }
    ReadLimit(fd, 10);
    const int exchanges = 1 + int(rng() % 8);
    bool ok = true;
    for (int i = 0; i < exchanges && ok && !stop_; ++i) {
      const size_t n = 1 + rng() % (32 << 10);
      out.assign(n, char('a' + rng() % 26));
      in.resize(n);
      ok = WriteAll(fd, out.data(), n) && ReadExact(fd, in.data(), n) && in == out;
      if (ok) ++counts_.tcpRounds;
    }
    // A failure seen once stop() has begun is not held against the client.
    if (!ok && !stop_) ++counts_.tcpFailures;
    CloseFd(fd);
  }
}

// A datagram session sends 20 datagrams one at a time, each echoed, and then
// is left to the client's idle limit; the next one starts at once.
void Load::udpWorker(unsigned seed) {
  std::mt19937 rng(seed + 1000);
  while (!stop_) {
    int fd = server_.open("udp", "", true);
    if (fd < 0) {
      ++counts_.udpFailures;
      sleepUnlessStopped(200);
      continue;
    }
    ReadLimit(fd, 5);
    bool ok = true;
    for (int i = 0; i < 20 && ok && !stop_; ++i) {
      const size_t n = 1 + rng() % 1200;
      std::string frame(2 + n, char('A' + rng() % 26));
      // The datagram travels over a stream with its length in front, high byte first: 1000 becomes
      // 0x03 0xE8. The echo must return the same prefix.
      frame[0] = char(n >> 8);
      frame[1] = char(n & 0xff);
      std::string back(2 + n, '\0');
      ok = WriteAll(fd, frame.data(), frame.size()) && ReadExact(fd, back.data(), back.size()) &&
           back == frame;
      if (ok) ++counts_.udpRounds;
    }
    if (!ok && !stop_) ++counts_.udpFailures;
    CloseFd(fd);
  }
}

void Load::pollConsole() {
  int64_t after = 0;
  while (sleepUnlessStopped(2000)) {
    // One poll is both requests and counts once; the logs are not asked for when the status fails.
    bool ok = Get(consolePort_, "/api/status") &&
              Get(consolePort_, "/api/logs?after=" + std::to_string(after));
    ++(ok ? counts_.consolePolls : counts_.consoleFailures);
    ++after;
  }
}

void Load::reconnectLoop(int every) {
  // The wait comes first, so the first drop happens one full interval after the start.
  while (sleepUnlessStopped(every * 1000)) {
    server_.dropControl();
    ++counts_.reconnects;
  }
}

}  // namespace bench
