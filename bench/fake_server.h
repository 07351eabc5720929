#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace bench {

// Plays the tunnel server for one client: accepts its control connection,
// answers auth and register, and on request sends newConn and hands over
// the data channel that the client opens for it, preamble already read.
// The harness then uses that socket as the public end of the connection.
class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int controlPort = 0, dataPort = 0;

  // Waits until the client has authenticated and registered `tunnels`.
  bool waitRegistered(size_t tunnels, std::chrono::seconds limit);
  // Asks for a new connection (target may be empty) and returns the data
  // channel, or -1 when the client does not open it within the limit or has
  // no control connection. One thread at a time.
  int open(const std::string& tunnel, const std::string& target, bool udp);
  // open() in pieces, for a caller that keeps many requests going at once:
  // ask() sends newConn and returns its connection id (0 without a control
  // connection); once dataListener() polls readable, acceptOne() takes one
  // data channel and returns its id and socket (fd -1 on failure).
  uint64_t ask(const std::string& tunnel, const std::string& target, bool udp);
  int dataListener() const { return dataFd_; }
  std::pair<uint64_t, int> acceptOne();
  int64_t heartbeats();
  // The data port that authResp names, for a client that reaches the data
  // port through something listening on another (0: dataPort). Set before
  // the client authenticates.
  void announceDataPort(int port);
  // Cuts the control connection, as a server restart would; the client
  // dials again and the next one is served.
  void dropControl();

 private:
  void serveControl();
  void sendLine(const std::string& line);

  int controlFd_, dataFd_;
  int conn_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, int> arrived_;  // data channels by connection; used by open() only
  int announcedDataPort_ = 0;
  size_t registered_ = 0;
  int64_t heartbeats_ = 0;
  uint64_t nextId_ = 0;
  std::thread control_;
};

}  // namespace bench
