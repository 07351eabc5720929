#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "relays.h"

namespace bench {

// Figures of one relay by name, one sample per repetition.
using Samples = std::map<std::string, std::vector<double>>;

// The value at quantile `q` (0..1) of `v`; 0 when empty.
double Percentile(std::vector<double> v, double q);

struct Bulk {
  double gibPerSec = 0;
  double cpuPerGiB = -1;  // relay CPU seconds per GiB; -1 without a relay
  // Times the relay's threads went to sleep and were woken, per GiB; -1
  // without a relay or when a child process of its own did the work.
  double wakesPerGiB = -1;
  bool complete = false;  // every byte arrived
};
// One stream of `bytes`: Sink sends from the public end to the local
// service, Source the other way.
Bulk BulkTransfer(Relay& r, Service s, uint64_t bytes);

struct Latency {
  double p50us = 0, p99us = 0;
  double perSecond = 0;
  int failures = 0;
  double cpuUsPerOp = -1;  // relay CPU microseconds per operation; -1 without a relay
};
// 64-byte request, 64-byte answer, `n` times on one connection.
Latency RoundTrips(Relay& r, int n);
// `n` fresh connections, each timed from the request to its first echoed
// byte, then closed.
Latency ConnectionSetup(Relay& r, int n);
// The same `n` connections with `inFlight` of them in set-up or echo at any
// time: one finished connection makes room for the next. Measures rate and
// relay CPU rather than one set-up's latency.
Latency ConcurrentConnections(Relay& r, int n, int inFlight);

struct IdleConns {
  int opened = 0, echoed = 0;
  double rssPerConnKiB = 0;
  int threadsBefore = 0, threadsAfter = 0;
};
// Opens `n` connections through a relay, leaves them idle, measures its
// memory and threads, then checks that each still echoes.
IdleConns ManyIdle(Relay& relay, int n);

struct UDPRate {
  double perSecond = 0;
  double loss = 0;
  // CPU of the relay process per echoed datagram (which it carried both
  // ways), microseconds; -1 without a relay.
  double cpuUsPerDatagram = -1;
};
// Echoes `count` datagrams of `size` bytes through a UDP session of the
// client (framed on its data channel), or, when client is null, to the UDP
// port `port` (the echo itself or a relay in front of it), keeping at most
// `window` of them unanswered. `relayPid` is the process whose CPU is
// measured (-1: none).
UDPRate UDPEcho(Relay* client, int port, size_t size, int count, int window, int relayPid);

struct Footprint {
  int64_t rssKiB = 0;
  int threads = 0;
  double wakeupsPerMin = 0;
  // Separate bursts of activity (quarter-second samples with context
  // switches, runs of them counted once) and heartbeats in the same time.
  int bursts = 0;
  int heartbeats = 0;
};
// A freshly started client with 10 tunnels, left alone for `seconds`.
Footprint IdleFootprint(const Targets& t, const std::string& bin, int seconds);

}  // namespace bench
