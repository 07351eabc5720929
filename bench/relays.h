#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "targets.h"

namespace bench {

class Child;
class FakeServer;

enum class Service { Sink, Source, Echo };

// One way from the harness to a local service: straight, or through a relay
// process. open() returns a connected socket (the public end) or -1.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual std::string name() const = 0;
  virtual int open(Service s) = 0;
  // The relay's process, -1 when there is none to measure.
  virtual int pid(Service s) const = 0;
  // CPU seconds the relay has used: pid()'s, and those of any process beside
  // it that the relay needs.
  virtual double cpuSeconds(Service s) const;
  // Whether pid() hands each connection to a child process of its own, or
  // to another process beside it, whose wake-ups are then not among pid()'s.
  virtual bool forks() const { return false; }
  // For workloads that keep many set-ups going at once. begin() starts one:
  // it returns a socket already connected, or -1 with `ticket` set when the
  // socket comes later (0: failed). Whenever arrivals() polls readable,
  // arrived() returns one such socket with its ticket (fd -1 on failure).
  // Relays that connect at once need neither.
  virtual int begin(Service s, uint64_t& ticket) {
    ticket = 0;
    return open(s);
  }
  virtual int arrivals() const { return -1; }
  virtual std::pair<uint64_t, int> arrived() { return {0, -1}; }
};

std::unique_ptr<Relay> MakeDirect(const Targets& t);
// The client under test, connected to a fake server of its own, with
// `extraTunnels` more TCP tunnels registered besides the benchmark's.
std::unique_ptr<Relay> MakeClient(const Targets& t, const std::string& bin, int extraTunnels = 0,
                                  const std::string& name = "kestrune-client");
// What stands between a client made by MakeClientVia and its fake server: a
// TLS terminator in front of the server, a TLS wrapper beside the client.
// It lives as long as the relay.
class ServerPath {
 public:
  virtual ~ServerPath() = default;
  // The control port the client dials and the data port the fake server
  // announces to it.
  virtual int controlPort() const = 0;
  virtual int dataPort() const = 0;
  // More keys of the client's config.json, each as `,"key":value`.
  virtual std::string config() const { return {}; }
  // Processes beside the client that it needs, whose CPU counts as the
  // relay's (a wrapper the user would run for it); the terminator in front
  // of the server is the server's side and does not count.
  virtual std::vector<int> pids() const { return {}; }
};
// Builds the path in front of a fake server; nullptr when it cannot start.
using PathMaker = std::function<std::unique_ptr<ServerPath>(const FakeServer&)>;
// The client reaching its fake server through a path, with its console on a
// port of its own for its /metrics; nullptr when either does not come up.
std::unique_ptr<Relay> MakeClientVia(const Targets& t, const std::string& bin,
                                     const std::string& name, const PathMaker& path);
// The console port of a client made by MakeClientVia.
int ConsolePortOf(Relay& client);

// Reference relays; nullptr when the program cannot be started.
std::unique_ptr<Relay> MakeHaproxy(const Targets& t, const std::string& bin);
std::unique_ptr<Relay> MakeSocat(const Targets& t, const std::string& bin);
// socat relaying datagrams from one peer on `port` (chosen here) to the UDP
// echo; it serves the first peer that sends to it.
std::unique_ptr<Child> StartSocatUDP(const Targets& t, const std::string& bin, int& port);

// The fake server behind a relay made by MakeClient (for UDP sessions and
// heartbeat counts).
FakeServer& ServerOf(Relay& client);

}  // namespace bench
