#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "support/process.h"

namespace kestrune::test {

// Runs kestrune-testserver on free loopback ports and drives it through its
// admin socket. Each method is one admin command; calls are serialised, so a
// method that waits blocks the others until it returns.
class TestServer {
 public:
  // `extra`: more command-line options, e.g. {"--code", "abc"}; they come
  // after the free-port defaults and so may override them. With `netns`,
  // the server runs in that network namespace and its admin socket is made
  // there.
  explicit TestServer(std::vector<std::string> extra = {}, std::string netns = "");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Whether the server started and the admin socket is connected.
  bool ok() const { return admin_ >= 0; }
  int controlPort() const { return control_; }
  int dataPort() const { return data_; }
  Process& process() { return *proc_; }

  // One admin command; its answer line ("ok ..." or "err ..."), or "err "
  // and the reason when the admin socket failed or `limit` passed.
  std::string command(std::string_view line, std::chrono::milliseconds limit = 20s);

  // --- what the client sent ---
  // The next message of this type not returned by an earlier wait (earlier
  // arrivals count), as the raw line the client wrote.
  std::optional<std::string> waitMessage(std::string_view type,
                                         std::chrono::milliseconds limit = 10s);
  int count(std::string_view type);
  std::vector<std::string> lines();  // every line so far, in order
  std::optional<std::string> lastHeartbeat();
  std::vector<std::string> dataChannels();  // preambles of all data channels
  int connections();                        // control connections accepted
  bool waitConnections(int n, std::chrono::milliseconds limit = 10s);
  // Until the current control connection is closed (by either side).
  bool waitClosed(std::chrono::milliseconds limit = 10s);

  // --- writing to the client's control connection ---
  // `line` must not hold a line feed (the admin protocol is line based);
  // sendBytes carries any bytes.
  bool send(std::string_view line);        // a line feed is added
  bool sendBytes(std::string_view bytes);  // exactly these bytes, one write
  bool sendSplit(std::string_view line, int parts, std::chrono::milliseconds pause);
  bool sendMerged(const std::vector<std::string>& jsonLines);  // in one write
  bool reload(std::string_view tunnelsJson);                   // also replaces the server's tunnels
  bool kick(std::string_view reason);
  bool repeat(int n, std::string_view line);  // the line n times, in one write
  // n newConn from the JSON object, fresh ids, in one write; no taps.
  bool burst(int n, std::string_view newConnJson);
  // Sends newConn; the returned port relays to the client's data channel for
  // it once that has arrived (raw bytes; datagram frames for udp).
  struct Tap {
    int port = 0;
    std::string connId;
  };
  std::optional<Tap> newConn(std::string_view tunnel, std::string_view connId = "",
                             bool udp = false, std::string_view target = "");

  // --- public ports and behaviour ---
  std::map<std::string, int> publicPorts();
  int publicPort(const std::string& tunnel);  // -1 when not open
  bool dropControl();
  bool resetControl();  // a reset instead of an orderly end
  bool stall();
  bool resume();
  bool setAuthReply(std::string_view mode);  // normal | silent | a message type
  bool setCodes(const std::vector<std::string>& codes);
  // newConn for public connections of `tunnel` carries `target` (empty: none).
  bool setTarget(std::string_view tunnel, std::string_view target);

 private:
  bool connectAdmin();
  bool isOk(std::string_view line, std::chrono::milliseconds limit = 20s);
  std::string payload(std::string_view line);  // the answer after "ok ", or ""

  std::string netns_;
  std::unique_ptr<Process> proc_;
  int control_ = 0, data_ = 0, adminPort_ = 0;
  int admin_ = -1;
  std::string pending_;  // admin bytes read past the last answer
  std::mutex mu_;
};

// A client configuration aimed at `server`: 127.0.0.1, its ports, access code
// "test-code", client name "test-client", a free console port. Tests adjust
// it before writing.
Config ClientConfigFor(const TestServer& server);
// Writes `cfg` as dir/config.json.
void WriteClientConfig(const std::string& dir, const Config& cfg);
// The waits the tests give the client: what the server, the reconnect loop
// and the heartbeat do happens in a fraction of a second instead of seconds.
// Tests of a particular wait pass their own KESTRUNE_TEST_TIMING in `env`.
inline constexpr const char* kTestTiming =
    "firstDelay=300ms,delayStep=300ms,refusalPause=300ms,heartbeat=500ms,notReadyPoll=100ms,"
    "authWait=3s";
// Starts kestrune-client with `args`, the test waits and `env` (which wins).
std::unique_ptr<Process> ClientProcess(std::vector<std::string> args,
                                       std::vector<std::string> env = {}, std::string cwd = "");
// Starts kestrune-client with -dir `dir` -no-web and `extra` options.
std::unique_ptr<Process> StartClient(const std::string& dir, std::vector<std::string> extra = {},
                                     std::vector<std::string> env = {});

// A client in a fresh temp dir, configured for `server` with `tunnels`.
struct TestClient {
  std::string dir;
  std::unique_ptr<Process> proc;
};
TestClient StartClientFor(const TestServer& server, std::vector<TunnelDef> tunnels = {},
                          std::vector<std::string> extra = {});

}  // namespace kestrune::test
