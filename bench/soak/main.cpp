// The soak run: the client under steady churn for a long while (200
// forwarded connections replaced all the time, datagram sessions, a forced
// reconnect every 30 s, the console polled every 2 s), sampled every 10 s.
// Fails when memory, descriptors or threads keep growing after the warm-up.
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "fake_server.h"
#include "load.h"
#include "procstat.h"
#include "samples.h"
#include "sock.h"
#include "targets.h"

using namespace bench;

namespace {

// The datagram session count and the reconnect interval have no flag of their own and keep these
// defaults.
struct Options {
  std::string client, out, svg;
  int seconds = 600;
  int conns = 200;
  int udp = 8;
  int reconnectEvery = 30;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--client")
      o.client = v;
    else if (k == "--out")
      o.out = v;
    else if (k == "--svg")
      o.svg = v;
    else if (k == "--seconds")
      o.seconds = std::stoi(v);
    else if (k == "--conns")
      o.conns = std::stoi(v);
    else
      return false;
  }
  return !o.client.empty() && o.seconds >= 60;
}

// Counts the entries in the process's /proc fd directory. The error_code forms keep a process that
// has gone from throwing: an unreadable directory counts as 0.
int Fds(int pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Port 0 makes the kernel choose a number; the listener is closed at once so that the client can
// bind that number itself.
int FreePort() {
  int port = 0;
  CloseFd(ListenTCP(port));
  return port;
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", std::localtime(&now));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: kestrune-soak --client BIN [--seconds N (>= 60, default 600)] "
                 "[--conns N] [--out FILE.md] [--svg FILE.svg]\n");
    return 2;
  }
  // The targets and the fake server hold their sockets in this process, so the limit is raised
  // before any of them opens one.
  RaiseFiles(65536);
  Targets targets(1 << 20);
  FakeServer server;
  const int consolePort = FreePort();
  const std::string dir = TempDir();
  // Written only after the targets and the server exist, since their ports go into it. The tunnel
  // names bench and udp must match those the load's workers open.
  WriteFile(dir + "/config.json",
            "{\"serverAddr\":\"127.0.0.1\",\"token\":\"soak\",\"controlPort\":" +
                std::to_string(server.controlPort) +
                ",\"dataPort\":" + std::to_string(server.dataPort) +
                ",\"clientName\":\"soak\",\"localWebPort\":" + std::to_string(consolePort) +
                ",\"tunnels\":[{\"name\":\"bench\",\"type\":\"tcp\",\"localAddr\":\"127.0.0.1:" +
                std::to_string(targets.echoPort) +
                "\"},{\"name\":\"udp\",\"type\":\"udp\",\"localAddr\":\"127.0.0.1:" +
                std::to_string(targets.udpPort) + "\"}]}");
  // Production waits, except that a forced reconnect is redialled after 1 s
  // every time instead of backing off to 20 s.
  Child client({o.client, "-dir", dir},
               {"KESTRUNE_QUIET=1", "KESTRUNE_TEST_TIMING=firstDelay=1s,delayStep=0ms"});
  // Both tunnels and the console must be up before the quiet descriptor count is taken and the
  // load starts, or start-up itself would look like growth.
  if (!server.waitRegistered(2, std::chrono::seconds(15)) || !WaitListening(consolePort)) {
    std::fprintf(stderr, "the client did not come up\n");
    return 1;
  }
  const int pid = client.pid();
  // A fifth of the run but at least a minute: 600 s gives 120 s, and up to 300 s it stays at 60 s.
  // Judge() needs four samples from that point on, so 90 s is the shortest run it can judge.
  const int warmup = std::max(60, o.seconds / 5);
  // The baseline without load, compared after the run with the count once the load has gone.
  const int quietBefore = Fds(pid);

  std::vector<Sample> samples;
  auto sample = [&](int t, const LoadCounts& c) {
    samples.push_back({t, RssKiB(pid), Fds(pid), Threads(pid), c.tcpRounds.load()});
    const Sample& s = samples.back();
    std::printf("%4d s  RSS %6lld KiB  fds %5d  threads %3d  exchanges %lld\n", s.seconds,
                (long long)s.rssKiB, s.fds, s.threads, (long long)s.tcpRounds);
    // Shows progress at once even when the output goes to a pipe or a file.
    std::fflush(stdout);
  };
  auto load = std::make_unique<Load>(server, consolePort, o.conns, o.udp, o.reconnectEvery);
  const auto start = std::chrono::steady_clock::now();
  for (int t = 10; t <= o.seconds; t += 10) {
    // Waits for absolute times from the start, so the time spent on taking a sample does not add
    // up over a long run.
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    sample(t, load->counts());
  }
  // Joins the workers, which close their sockets first; the object stays alive because the
  // counters are still read below.
  load->stop();
  const LoadCounts& c = load->counts();
  // Closed connections and idle datagram sessions take a moment to go: the
  // UDP idle limit is 90 s, so wait for the descriptors to come down.
  int quietAfter = Fds(pid);
  // Polls once a second for up to 120 s, which leaves room beyond the 90 s idle limit, and stops
  // early within the margin of 2 that Judge() allows.
  for (int i = 0; i < 120 && quietAfter > quietBefore + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    quietAfter = Fds(pid);
  }
  Verdict v = Judge(samples, warmup, quietBefore, quietAfter);

  utsname u{};
  ::uname(&u);
  char head[1024];
  // The counters are cast because int64_t need not be the long long that %lld expects.
  std::snprintf(head, sizeof head,
                "## Soak (%s, %d s, %s %s, %ld CPUs)\n\n"
                "%d churning TCP connections, %d datagram sessions, a forced reconnect every %d s, "
                "the console polled every 2 s; warm-up %d s.\n\n"
                "- TCP exchanges %lld (failed %lld), UDP datagrams %lld (failed sessions %lld), "
                "console polls %lld (failed %lld), forced reconnects %lld\n",
                Today().c_str(), o.seconds, u.sysname, u.release, sysconf(_SC_NPROCESSORS_ONLN),
                o.conns, o.udp, o.reconnectEvery, warmup, (long long)c.tcpRounds.load(),
                (long long)c.tcpFailures.load(), (long long)c.udpRounds.load(),
                (long long)c.udpFailures.load(), (long long)c.consolePolls.load(),
                (long long)c.consoleFailures.load(), (long long)c.reconnects.load());
  const std::string md = Markdown(samples, v, head);
  std::printf("\n%s", md.c_str());
  if (!o.out.empty()) std::ofstream(o.out) << md;
  if (!o.svg.empty()) std::ofstream(o.svg) << Svg(samples, warmup);
  // Exit status 0 is a pass and 1 a failed verdict or a client that did not start; 2 is kept for
  // wrong usage.
  return v.ok ? 0 : 1;
}
