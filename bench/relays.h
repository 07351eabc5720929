#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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
  // Whether pid() hands each connection to a child process of its own, whose
  // wake-ups are then not among pid()'s.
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
