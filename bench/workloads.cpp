/*
 * Measures relays, one workload per function: bulk transfer, round trips, connections set up
 * singly or many at once, idle connections, UDP echo and the footprint of an idle client. The TCP
 * workloads open connections through a Relay to the local services behind it and time them with a
 * steady clock. CPU and context switches are differences of counters read before and after the
 * work, divided by the amount of work. Those counters belong to the relay and not to a connection,
 * so workloads on the same relay must not overlap. Failures come back in the result structs.
 */
#include "workloads.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "procstat.h"
#include "sock.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGiB = 1024.0 * 1024 * 1024;
constexpr size_t kChunk = 1 << 20;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double CpuOf(Relay& r, Service s) {
  return r.cpuSeconds(s);
}

// Reads until the end of stream; the number of bytes.
uint64_t Drain(int fd) {
  auto buf = std::make_unique<char[]>(kChunk);
  uint64_t total = 0;
  // A read error ends the loop just as end of stream does, so a caller that cares has to compare
  // the total.
  for (ssize_t n; (n = ::read(fd, buf.get(), kChunk)) > 0;) total += uint64_t(n);
  return total;
}

// Rate and percentiles of per-operation times `us`, taken since `start`.
void Summarise(Latency& l, const std::vector<double>& us, Clock::time_point start) {
  // Only successful operations are in `us`, but the elapsed time includes the failed ones, so
  // failures lower the rate.
  l.perSecond = double(us.size()) / Seconds(start, Clock::now());
  l.p50us = Percentile(us, 0.50);
  l.p99us = Percentile(us, 0.99);
}

}  // namespace

// Takes a copy because it sorts. The index is q times the count, cut to a whole number: 4 values
// at 0.5 give index 2. The min keeps q = 1 on the last value.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

Bulk BulkTransfer(Relay& r, Service s, uint64_t bytes) {
  Bulk b;
  const double cpu0 = CpuOf(r, s);
  // A forking relay works in its children, whose switches would not show under the parent's pid.
  const bool wakes = r.pid(s) > 0 && !r.forks();
  const int64_t switches0 = wakes ? ContextSwitches(r.pid(s)) : 0;
  // Started before open(), so the rate includes setting up the connection.
  const auto t0 = Clock::now();
  int fd = r.open(s);
  if (fd < 0) return b;
  if (s == Service::Source) {
    b.complete = Drain(fd) == bytes;
  } else {
    std::vector<char> buf(kChunk, 'x');
    bool sent = true;
    // A failed write stops the loop. The shutdown after it gives the sink its end of stream, and
    // waiting for the sink to close makes t1 cover delivery, not just bytes left in socket
    // buffers.
    for (uint64_t left = bytes; sent && left > 0;) {
      const size_t step = size_t(std::min<uint64_t>(left, kChunk));
      sent = WriteAll(fd, buf.data(), step);
      left -= step;
    }
    ::shutdown(fd, SHUT_WR);
    Drain(fd);  // the sink closes once it has read everything
    // The sink reports no byte count, so here complete means that the writes succeeded; the source
    // direction compares totals.
    b.complete = sent;
  }
  const auto t1 = Clock::now();
  CloseFd(fd);
  b.gibPerSec = double(bytes) / kGiB / Seconds(t0, t1);
  if (r.pid(s) > 0) {
    // A forking relay's child is counted once it has been reaped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // 0.5 s of extra CPU for 2 GiB is 0.25 s/GiB.
    b.cpuPerGiB = (CpuOf(r, s) - cpu0) / (double(bytes) / kGiB);
    if (wakes)
      b.wakesPerGiB = double(ContextSwitches(r.pid(s)) - switches0) / (double(bytes) / kGiB);
  }
  return b;
}

Latency RoundTrips(Relay& r, int n) {
  Latency l;
  int fd = r.open(Service::Echo);
  if (fd < 0) {
    l.failures = n;
    return l;
  }
  char msg[64] = {}, back[64];
  std::vector<double> us;
  us.reserve(size_t(n));
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (!WriteAll(fd, msg, sizeof msg) || !ReadExact(fd, back, sizeof back)) {
      // Ends the run, as the stream may now be out of step. This counts one failure, whereas a
      // failed open counts all n.
      ++l.failures;
      break;
    }
    us.push_back(Seconds(t0, Clock::now()) * 1e6);
  }
  Summarise(l, us, start);
  CloseFd(fd);
  return l;
}

Latency ConnectionSetup(Relay& r, int n) {
  Latency l;
  const double cpu0 = CpuOf(r, Service::Echo);
  std::vector<double> us;
  us.reserve(size_t(n));
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // Taken before open(), so the time runs from the start of set-up to the first byte echoed.
    const auto t0 = Clock::now();
    int fd = r.open(Service::Echo);
    char c = 'q';
    if (fd < 0 || !WriteAll(fd, &c, 1) || !ReadExact(fd, &c, 1)) {
      ++l.failures;
    } else {
      us.push_back(Seconds(t0, Clock::now()) * 1e6);
    }
    CloseFd(fd);
  }
  Summarise(l, us, start);
  if (r.pid(Service::Echo) > 0) {
    // The last connections' ends reach the relay (and a forking relay's
    // children are reaped) a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    l.cpuUsPerOp = (CpuOf(r, Service::Echo) - cpu0) * 1e6 / n;
  }
  return l;
}

// Keeps up to inFlight connections going until n have been started and settled. Each moves from
// `waiting` (known by its ticket) to `echoing` (byte sent), then becomes a time in `us` or a
// failure. t0 travels along, so the time covers both stages.
Latency ConcurrentConnections(Relay& r, int n, int inFlight) {
  // A connection that has not echoed within this time counts as failed.
  constexpr int kGiveUpMs = 5000;
  struct Pending {
    int fd;
    Clock::time_point t0;
  };
  Latency l;
  const double cpu0 = CpuOf(r, Service::Echo);
  std::map<uint64_t, Clock::time_point> waiting;  // set-ups by ticket
  std::vector<Pending> echoing;                   // byte sent, echo awaited
  std::vector<double> us;
  us.reserve(size_t(n));
  auto echo = [&](int fd, Clock::time_point t0) {
    const char c = 'q';
    if (WriteAll(fd, &c, 1)) return echoing.push_back({fd, t0});
    ++l.failures;
    CloseFd(fd);
  };
  std::vector<pollfd> polls;
  int started = 0;
  const auto start = Clock::now();
  while (started < n || !waiting.empty() || !echoing.empty()) {
    for (; started < n && waiting.size() + echoing.size() < size_t(inFlight); ++started) {
      const auto t0 = Clock::now();
      uint64_t ticket = 0;
      // begin() has three outcomes: a descriptor that is ready now, a ticket whose descriptor
      // comes later through arrived(), or neither, a failure. `started` advances in each case, so
      // the loop ends.
      if (const int fd = r.begin(Service::Echo, ticket); fd >= 0)
        echo(fd, t0);
      else if (ticket != 0)
        waiting[ticket] = t0;
      else
        ++l.failures;
    }
    polls.clear();
    for (const auto& e : echoing) polls.push_back({e.fd, POLLIN, 0});
    // Has to be the last entry: polls[i] belongs to echoing[i], and polls.back() is read as the
    // arrivals.
    if (!waiting.empty()) polls.push_back({r.arrivals(), POLLIN, 0});
    // Happens when the starts of this round failed at once; polling nothing would just sleep for
    // the full timeout.
    if (polls.empty()) continue;
    if (::poll(polls.data(), polls.size(), kGiveUpMs) <= 0) {
      l.failures += int(waiting.size() + echoing.size());
      for (const auto& e : echoing) CloseFd(e.fd);
      waiting.clear();
      echoing.clear();
      continue;
    }
    const bool arrival = !waiting.empty() && polls.back().revents != 0;
    // Runs backwards so that erasing an entry does not shift those still to be visited away from
    // their polls[i].
    for (size_t i = echoing.size(); i-- > 0;) {
      if (polls[i].revents == 0) continue;
      char c;
      if (ReadExact(echoing[i].fd, &c, 1))
        us.push_back(Seconds(echoing[i].t0, Clock::now()) * 1e6);
      else
        ++l.failures;
      CloseFd(echoing[i].fd);
      echoing.erase(echoing.begin() + std::ptrdiff_t(i));
    }
    if (!arrival) continue;
    // Handled after the loop, because echo() appends to `echoing`. One arrival is taken per round;
    // others are left to later rounds.
    const auto [ticket, fd] = r.arrived();
    const auto it = waiting.find(ticket);
    // A ticket dropped at the timeout may still arrive. It was counted as failed then, so its
    // descriptor is just closed.
    if (it == waiting.end()) {
      CloseFd(fd);
      continue;
    }
    if (fd >= 0)
      echo(fd, it->second);
    else
      ++l.failures;
    waiting.erase(it);
  }
  Summarise(l, us, start);
  if (r.pid(Service::Echo) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    l.cpuUsPerOp = (CpuOf(r, Service::Echo) - cpu0) * 1e6 / n;
  }
  return l;
}

IdleConns ManyIdle(Relay& relay, int n) {
  IdleConns c;
  const int pid = relay.pid(Service::Echo);
  c.threadsBefore = Threads(pid);
  const int64_t rss0 = RssKiB(pid);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = relay.open(Service::Echo);
    // Stops at the first failure, so later figures are based on `opened`, not n.
    if (fd < 0) break;
    fds.push_back(fd);
  }
  c.opened = int(fds.size());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  c.threadsAfter = Threads(pid);
  // 20000 KiB of growth over 10000 connections is 2 KiB each.
  if (c.opened > 0) c.rssPerConnKiB = double(RssKiB(pid) - rss0) / c.opened;
  // Shows that the connections still work after idling; none is closed until all have been tried.
  for (int fd : fds) {
    char ch = 'e';
    if (WriteAll(fd, &ch, 1) && ReadExact(fd, &ch, 1) && ch == 'e') ++c.echoed;
  }
  for (int fd : fds) CloseFd(fd);
  return c;
}

// With a client the datagrams travel over a stream opened at its fake server, each behind a
// two-byte length; with null they go as plain UDP to `port`. At most `window` are unanswered at a
// time, and replies are counted, not matched to what was sent.
UDPRate UDPEcho(Relay* client, int port, size_t size, int count, int window, int relayPid) {
  constexpr int kStallMs = 50;
  UDPRate r;
  const bool framed = client != nullptr;
  int fd = framed ? ServerOf(*client).open("udp", "", true) : ConnectUDP(port);
  if (fd < 0) {
    r.loss = 1;
    return r;
  }
  std::vector<char> out(2 + size, 'u');
  // High byte first, as the parser below expects: 1200 becomes 0x04 0xB0. Two bytes limit size to
  // 65535.
  out[0] = char(size >> 8);
  out[1] = char(size & 0xff);
  const char* payload = framed ? out.data() : out.data() + 2;
  const size_t wire = framed ? out.size() : size;
  std::vector<char> in(1 << 16);
  std::string pending;  // framed bytes not yet parsed
  int sent = 0, received = 0, inFlight = 0;
  const double cpu0 = relayPid > 0 ? CpuSeconds(relayPid) : 0;
  const auto start = Clock::now();
  auto last = start;
  while (sent < count || inFlight > 0) {
    while (sent < count && inFlight < window) {
      if (::send(fd, payload, wire, MSG_NOSIGNAL) != ssize_t(wire)) break;
      ++sent;
      ++inFlight;
    }
    pollfd p{fd, POLLIN, 0};
    // After 50 ms of silence a new window may be sent or, if all are sent, the loop ends.
    if (::poll(&p, 1, kStallMs) <= 0) {
      inFlight = 0;  // the rest of the window is lost
      continue;
    }
    ssize_t n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
    if (n <= 0) {
      // Zero is the end of a stream, but on a UDP socket merely an empty datagram.
      if (framed && n == 0) break;
      continue;
    }
    int got = 0;
    if (!framed) {
      got = 1;
    } else {
      // A read can end inside a frame, so the rest waits in `pending`: with size 100, 250 bytes
      // hold two frames of 102 and leave 46.
      pending.append(in.data(), size_t(n));
      size_t off = 0;
      while (pending.size() - off >= 2) {
        size_t len = (size_t(uint8_t(pending[off])) << 8) | uint8_t(pending[off + 1]);
        if (pending.size() - off < 2 + len) break;
        off += 2 + len;
        ++got;
      }
      pending.erase(0, off);
    }
    received += got;
    // Late replies to a window already written off would otherwise push this below zero.
    inFlight = std::max(0, inFlight - got);
    last = Clock::now();
  }
  if (relayPid > 0 && received > 0)
    r.cpuUsPerDatagram = (CpuSeconds(relayPid) - cpu0) * 1e6 / received;
  CloseFd(fd);
  // Measured up to the last reply, so waiting for lost datagrams does not lower the rate; the
  // floor avoids dividing by zero.
  r.perSecond = received / std::max(1e-9, Seconds(start, last));
  r.loss = sent > 0 ? 1.0 - double(received) / sent : 1;
  return r;
}

Footprint IdleFootprint(const Targets& t, const std::string& bin, int seconds) {
  Footprint f;
  auto client = MakeClient(t, bin, 8);  // with "bench" and "udp": 10 tunnels
  if (!client) return f;
  const int pid = client->pid(Service::Echo);
  // Lets the start-up work settle before the first readings.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  f.rssKiB = RssKiB(pid);
  f.threads = Threads(pid);
  const int64_t cs0 = ContextSwitches(pid), hb0 = ServerOf(*client).heartbeats();
  int64_t prev = cs0;
  bool active = false;
  for (int i = 0; i < seconds * 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int64_t now = ContextSwitches(pid);
    // Counts the changes from quiet to active: quarter-second increases of 0, 3, 2, 0, 1 make two
    // bursts.
    if (now != prev && !active) ++f.bursts;
    active = now != prev;
    prev = now;
  }
  f.heartbeats = int(ServerOf(*client).heartbeats() - hb0);
  // `prev` holds the last sample: 30 switches in 20 seconds are 90 a minute.
  f.wakeupsPerMin = double(prev - cs0) * 60.0 / seconds;
  return f;
}

}  // namespace bench
