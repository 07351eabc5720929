// Forwarding benchmarks: the client against a direct connection (the
// physical limit) and against reference relays, all on loopback. The harness
// plays the tunnel server, so the client is the only relay measured.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relays.h"
#include "report.h"
#include "sock.h"
#include "targets.h"
#include "workloads.h"

using namespace bench;

namespace {

struct Options {
  std::string client, haproxy, socat, out;
  int reps = 5;
  uint64_t bulkMiB = 1024;
  int rtts = 5000;
  int setups = 1000;  // per repetition
  int idleConns = 10000;
  int footprintSeconds = 20;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--client")
      o.client = v;
    else if (k == "--haproxy")
      o.haproxy = v;
    else if (k == "--socat")
      o.socat = v;
    else if (k == "--out")
      o.out = v;
    else if (k == "--reps")
      o.reps = std::stoi(v);
    else if (k == "--bulk-mib")
      o.bulkMiB = std::stoull(v);
    else if (k == "--idle-conns")
      o.idleConns = std::stoi(v);
    else if (k == "--footprint-seconds")
      o.footprintSeconds = std::stoi(v);
    else
      return false;
  }
  return !o.client.empty();
}

void Progress(const std::string& s) {
  std::fprintf(stderr, "%s\n", s.c_str());
}

// Figures of one relay, one sample per repetition.
using Samples = std::map<std::string, std::vector<double>>;

void Measure(Relay& r, const Options& o, Samples& s) {
  const uint64_t bytes = o.bulkMiB << 20;
  for (auto [svc, key] : {std::pair{Service::Sink, "in"}, std::pair{Service::Source, "out"}}) {
    Bulk b = BulkTransfer(r, svc, bytes);
    if (!b.complete) Progress("  " + r.name() + ": bulk " + key + " incomplete");
    s[std::string("bulk ") + key].push_back(b.gibPerSec);
    if (b.cpuPerGiB >= 0) s[std::string("cpu ") + key].push_back(b.cpuPerGiB);
  }
  Latency rtt = RoundTrips(r, o.rtts);
  s["rtt p50"].push_back(rtt.p50us);
  s["rtt p99"].push_back(rtt.p99us);
  Latency setup = ConnectionSetup(r, o.setups);
  if (setup.failures)
    Progress("  " + r.name() + ": " + std::to_string(setup.failures) + " setups failed");
  s["setup p50"].push_back(setup.p50us);
  s["setup p99"].push_back(setup.p99us);
  s["conn/s"].push_back(setup.perSecond);
}

std::string Machine() {
  utsname u{};
  ::uname(&u);
  char date[32];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
  return std::string(date) + ", Linux " + u.release + ", " +
         std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores";
}

std::string Verdict(bool ok) {
  return ok ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: kestrune-bench --client BIN [--haproxy BIN] [--socat BIN] [--out FILE]\n"
                 "       [--reps N] [--bulk-mib N] [--idle-conns N] [--footprint-seconds N]\n");
    return 2;
  }
  RaiseFiles(std::max(65536L, 4L * o.idleConns + 1024));
  Targets targets(o.bulkMiB << 20);

  std::vector<std::unique_ptr<Relay>> relays;
  relays.push_back(MakeDirect(targets));
  relays.push_back(MakeClient(targets, o.client));
  if (!relays.back()) {
    Progress("the client did not come up");
    return 1;
  }
  if (!o.haproxy.empty()) relays.push_back(MakeHaproxy(targets, o.haproxy));
  if (!o.socat.empty()) relays.push_back(MakeSocat(targets, o.socat));
  std::erase(relays, nullptr);

  std::vector<Samples> samples(relays.size());
  for (int rep = 1; rep <= o.reps; ++rep) {
    Progress("repetition " + std::to_string(rep) + "/" + std::to_string(o.reps));
    for (size_t i = 0; i < relays.size(); ++i) Measure(*relays[i], o, samples[i]);
  }

  std::vector<std::string> names;
  for (auto& r : relays) names.push_back(r->name());
  Table tcp(names);
  struct Figure {
    const char* key;
    const char* label;
    bool higher;
  };
  const Figure figures[] = {
      {"bulk in", "bulk public->local (GiB/s)", true},
      {"bulk out", "bulk local->public (GiB/s)", true},
      {"cpu in", "relay CPU public->local (s/GiB)", false},
      {"cpu out", "relay CPU local->public (s/GiB)", false},
      {"rtt p50", "64 B round trip p50 (us)", false},
      {"rtt p99", "64 B round trip p99 (us)", false},
      {"setup p50", "set-up to first echo p50 (us)", false},
      {"setup p99", "set-up to first echo p99 (us)", false},
      {"conn/s", "short connections per second", true},
  };
  for (const auto& f : figures) {
    std::vector<std::optional<double>> row;
    for (auto& s : samples) {
      if (s.count(f.key))
        row.push_back(Percentile(s[f.key], 0.5));
      else
        row.push_back(std::nullopt);
    }
    tcp.add(f.label, f.higher, row);
  }

  // Each forwarded connection costs two descriptors in the client and two
  // here; without the right to raise the hard limit, that caps the count.
  const int idleWanted = o.idleConns;
  o.idleConns = int(std::min<long>(o.idleConns, (FileLimit() - 64) / 2));
  Progress("idle connections: " + std::to_string(o.idleConns));
  IdleConns idle = ManyIdle(*relays[1], o.idleConns);
  Progress("UDP");
  Table udp({"direct", "kestrune-client"});
  for (size_t size : {size_t(64), size_t(1400)}) {
    UDPRate d = UDPEcho(nullptr, targets, size, 20000);
    UDPRate c = UDPEcho(relays[1].get(), targets, size, 20000);
    udp.add(std::to_string(size) + " B datagrams echoed per second", true,
            {d.perSecond, c.perSecond});
    udp.add(std::to_string(size) + " B loss (%)", false, {d.loss * 100, c.loss * 100});
  }
  relays.clear();
  Progress("idle footprint");
  Footprint fp = IdleFootprint(targets, o.client, o.footprintSeconds);

  const auto bulkIn = tcp.ratioToBest("bulk public->local (GiB/s)");
  const auto bulkOut = tcp.ratioToBest("bulk local->public (GiB/s)");
  const auto cpuIn = tcp.ratioToBest("relay CPU public->local (s/GiB)");
  const auto cpuOut = tcp.ratioToBest("relay CPU local->public (s/GiB)");
  const auto rttClient = tcp.value("64 B round trip p50 (us)", "kestrune-client");
  const auto rttHaproxy = tcp.value("64 B round trip p50 (us)", "haproxy");
  std::string targetsText;
  auto target = [&](const std::string& what, bool ok, const std::string& detail) {
    targetsText += "- " + what + ": " + Verdict(ok) + " (" + detail + ")\n";
  };
  auto ratioText = [](const std::optional<double>& r) { return r ? Fixed(*r, 2) + "x" : "n/a"; };
  target("bulk >= 0.9x the best reference relay, each direction",
         bulkIn && bulkOut && *bulkIn >= 0.9 && *bulkOut >= 0.9,
         "public->local " + ratioText(bulkIn) + ", local->public " + ratioText(bulkOut));
  target("CPU per GiB no higher than the best reference relay",
         cpuIn && cpuOut && *cpuIn <= 1.0 && *cpuOut <= 1.0,
         "public->local " + ratioText(cpuIn) + ", local->public " + ratioText(cpuOut));
  target("64 B round trip p50 no worse than a haproxy hop",
         rttClient && rttHaproxy && *rttClient <= *rttHaproxy,
         (rttClient ? Fixed(*rttClient, 1) : "-") + " us vs " +
             (rttHaproxy ? Fixed(*rttHaproxy, 1) : "-") + " us");
  const std::string capped = o.idleConns < idleWanted ? " (of " + std::to_string(idleWanted) +
                                                            " asked: open-file limit " +
                                                            std::to_string(FileLimit()) + ")"
                                                      : "";
  target(std::to_string(o.idleConns) + " idle connections" + capped +
             ", <= 16 KiB RSS each, constant threads",
         idle.opened == o.idleConns && idle.echoed == idle.opened && idle.rssPerConnKiB <= 16 &&
             idle.threadsAfter == idle.threadsBefore,
         std::to_string(idle.opened) + " opened, " + std::to_string(idle.echoed) + " echoed, " +
             Fixed(idle.rssPerConnKiB, 2) + " KiB each, threads " +
             std::to_string(idle.threadsBefore) + " -> " + std::to_string(idle.threadsAfter));
  target("idle RSS <= 8 MiB with 10 tunnels", fp.rssKiB > 0 && fp.rssKiB <= 8192,
         std::to_string(fp.rssKiB) + " KiB, " + std::to_string(fp.threads) + " threads");
  // A heartbeat is a short burst (ticker, write, the answer's read); any
  // other timer or poll would show as bursts of its own.
  target("no wake-ups besides the heartbeat", fp.bursts <= fp.heartbeats + 1,
         std::to_string(fp.bursts) + " bursts of activity for " + std::to_string(fp.heartbeats) +
             " heartbeats in " + std::to_string(o.footprintSeconds) + " s; " +
             Fixed(fp.wakeupsPerMin, 0) + " context switches per minute");

  const std::string summary = Machine() + "; " + std::to_string(o.reps) +
                              " repetitions, medians; bulk " + std::to_string(o.bulkMiB) +
                              " MiB per stream\n";
  std::printf("%s\nTCP\n%s\nUDP\n%s\nTargets\n%s", summary.c_str(), tcp.text().c_str(),
              udp.text().c_str(), targetsText.c_str());
  if (!o.out.empty()) {
    std::ofstream md(o.out);
    md << "# Forwarding benchmark results\n\n"
       << "Figures written by `make bench` (bench/run.sh); the discussion at the end comes from "
          "bench/results-notes.md.\n\n"
       << summary << "\n## TCP\n\n"
       << tcp.markdown() << "\n## UDP\n\n"
       << udp.markdown() << "\n## Targets\n\n"
       << targetsText;
  }
  return 0;
}
