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
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "relays.h"
#include "report.h"
#include "sock.h"
#include "targets.h"
#include "tls_report.h"
#include "tls_rows.h"
#include "workloads.h"

using namespace bench;

namespace {

// Measures how fast and at what cost the client forwards traffic, next to a direct connection and
// whichever reference relays were named on the command line. Each relay fills a Samples map over
// the TCP repetitions. The medians become rows of a Table, and the UDP runs fill a second one. The
// idle runs start relays of their own once the earlier ones have ended. The targets at the end
// find their figures by the exact text of row label and column name, so both must match what was
// added. Direct stays at position 0 and the client at position 1 of the relay list, because later
// steps index them there.
struct Options {
  std::string client, before, floor, shipped, staticBuild, haproxy, socat, stunnel, openssl, out;
  int reps = 5;
  // Shifted left by 20 to get bytes, so the default of 1024 gives 1073741824 bytes, or 1 GiB, per
  // stream.
  uint64_t bulkMiB = 1024;
  int rtts = 5000;
  int setups = 1000;  // per repetition
  int idleConns = 5000;
  int udpCount = 50000;
  int inFlight = 16;  // short connections kept in set-up at once
  int footprintSeconds = 20;
  // Which parts run: "all", or one of "tcp", "udp", "idle", "tls" (the
  // others' figures stay empty; "tls" is the TLS columns with only direct
  // and the client beside them, "tcp" has them too).
  std::string only = "all";
  bool runs(const std::string& part) const { return only == "all" || only == part; }
  // The TCP repetitions and the TLS columns share one loop in main, which this condition guards.
  // Under "tls" the loop still runs, but with fewer relays in it.
  bool runsTLS() const { return runs("tcp") || runs("tls"); }
};

bool Parse(int argc, char** argv, Options& o) {
  // Every option takes exactly one value, so the arguments are walked in pairs from index 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--client")
      o.client = v;
    else if (k == "--before")
      o.before = v;
    else if (k == "--floor")
      o.floor = v;
    else if (k == "--shipped")
      o.shipped = v;
    else if (k == "--static")
      o.staticBuild = v;
    else if (k == "--haproxy")
      o.haproxy = v;
    else if (k == "--socat")
      o.socat = v;
    else if (k == "--stunnel")
      o.stunnel = v;
    else if (k == "--openssl")
      o.openssl = v;
    else if (k == "--out")
      o.out = v;
    else if (k == "--reps")
      o.reps = std::stoi(v);
    else if (k == "--bulk-mib")
      o.bulkMiB = std::stoull(v);
    else if (k == "--setups")
      o.setups = std::stoi(v);
    else if (k == "--idle-conns")
      o.idleConns = std::stoi(v);
    else if (k == "--in-flight")
      o.inFlight = std::stoi(v);
    else if (k == "--udp-count")
      o.udpCount = std::stoi(v);
    else if (k == "--only")
      o.only = v;
    else if (k == "--footprint-seconds")
      o.footprintSeconds = std::stoi(v);
    else
      return false;
  }
  // The last condition checks the word given to --only: an unknown one matches none of the four
  // parts and leads to the usage text. At least one repetition is required because the medians and
  // the worst UDP loss are taken from lists that must not be empty.
  return !o.client.empty() && o.reps >= 1 && o.inFlight >= 1 &&
         (o.runs("tcp") || o.runs("udp") || o.runs("idle") || o.runs("tls"));
}

void Progress(const std::string& s) {
  // Progress goes to stderr, which leaves stdout to the report alone.
  std::fprintf(stderr, "%s\n", s.c_str());
}

// Takes the set-up figures twice: connections made one after another, then the same number with
// inFlight of them under way at once. One value per figure is appended for each call, and main
// takes the median over the repetitions.
void MeasureConnections(Relay& r, const Options& o, Samples& s) {
  Latency setup = ConnectionSetup(r, o.setups);
  if (setup.failures)
    Progress("  " + r.name() + ": " + std::to_string(setup.failures) + " setups failed");
  // These keys are looked up again in the figures list in main; a key spelt differently there
  // would leave its row empty.
  s["setup p50"].push_back(setup.p50us);
  s["setup p99"].push_back(setup.p99us);
  s["conn/s"].push_back(setup.perSecond);
  // A negative value stands for CPU time that could not be had. It is left out, so the key stays
  // absent and the table gets an empty cell instead of a false number.
  if (setup.cpuUsPerOp >= 0) s["cpu/conn"].push_back(setup.cpuUsPerOp);
  Latency many = ConcurrentConnections(r, o.setups, o.inFlight);
  if (many.failures)
    Progress("  " + r.name() + ": " + std::to_string(many.failures) + " of " +
             std::to_string(o.setups) + " connections in flight failed");
  s["conn/s many"].push_back(many.perSecond);
  if (many.cpuUsPerOp >= 0) s["cpu/conn many"].push_back(many.cpuUsPerOp);
}

// Runs one repetition of the TCP workloads on one relay and appends the results to its samples.
// The order is bulk, round trips, then connections, the same for each relay.
void Measure(Relay& r, const Options& o, Samples& s) {
  // The floor is a yardstick for the work per connection only.
  if (r.name() == kFloor) return MeasureConnections(r, o, s);
  const uint64_t bytes = o.bulkMiB << 20;
  // Sink takes what the public side sends, so it gives the "in" figures (public->local); Source
  // sends towards the public side and gives "out". The short key completes the names "bulk in",
  // "cpu in", "wakes in" and their "out" twins.
  for (auto [svc, key] : {std::pair{Service::Sink, "in"}, std::pair{Service::Source, "out"}}) {
    Bulk b = BulkTransfer(r, svc, bytes);
    if (!b.complete) Progress("  " + r.name() + ": bulk " + key + " incomplete");
    s[std::string("bulk ") + key].push_back(b.gibPerSec);
    if (b.cpuPerGiB >= 0) s[std::string("cpu ") + key].push_back(b.cpuPerGiB);
    if (b.wakesPerGiB >= 0) s[std::string("wakes ") + key].push_back(b.wakesPerGiB);
  }
  Latency rtt = RoundTrips(r, o.rtts);
  s["rtt p50"].push_back(rtt.p50us);
  s["rtt p99"].push_back(rtt.p99us);
  MeasureConnections(r, o, s);
}

// One idle-connection measurement on a freshly started relay, so memory
// that an earlier workload left in its heap does not hide the cost.
struct IdleRow {
  std::string relay;
  // How many connections were wanted; got.opened may be lower, and the target for idle connections
  // compares the two.
  int asked = 0;
  IdleConns got;
};

std::string Machine() {
  utsname u{};
  ::uname(&u);
  char date[32];
  std::time_t now = std::time(nullptr);
  // The date takes ten characters and a terminator, well within the buffer.
  std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
  return std::string(date) + ", Linux " + u.release + ", " +
         std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores";
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  // The first field of /proc/loadavg is the one-minute average. If the file cannot be read the
  // string stays empty and "?" is shown.
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

// Calls each(i) for every i below n, starting at `rep`: each repetition
// starts one relay later, so whatever a relay leaves the machine to finish
// (socat's thousand reaped processes after its set-up figures) falls on
// every relay in turn, not always on the one measured next.
template <class F>
void InTurn(int rep, size_t n, F each) {
  // With n = 4, repetition 1 visits 1, 2, 3, 0 and repetition 2 visits 2, 3, 0, 1. The modulo
  // keeps each index in range and visits each one exactly once.
  for (size_t k = 0; k < n; ++k) each((k + size_t(rep)) % n);
}

// The flood the figures were first taken with, and the closed loop.
constexpr int kUDPWindows[] = {128, 64};

// A UDP row's label; the first window's keep their original names.
std::string UDPRow(const std::string& size, const std::string& what, int window) {
  // The window goes before a unit in brackets: at window 64, "relay CPU per datagram (us)" for
  // size 64 becomes "64 B relay CPU per datagram, window 64 (us)". A label without a unit gets the
  // window at its end. The targets build their lookup keys with this same function, so the two
  // cannot drift apart.
  const std::string row = size + " B " + what;
  if (window == kUDPWindows[0]) return row;
  const size_t unit = row.rfind(" (");
  const std::string at = ", window " + std::to_string(window);
  return unit == std::string::npos ? row + at : row.substr(0, unit) + at + row.substr(unit);
}

std::string Verdict(bool ok) {
  return ok ? "met" : "MISSED";
}

}  // namespace

// Returns 2 for bad arguments and 1 when the client does not start. A missed target is only
// written in the report and does not change the exit status of 0.
int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: kestrune-bench --client BIN [--before BIN] [--floor BIN] [--shipped BIN] "
                 "[--static BIN]\n"
                 "       [--haproxy BIN] [--socat BIN] [--stunnel BIN] [--openssl BIN]\n"
                 "       [--out FILE] [--reps N] [--bulk-mib N] [--setups N] [--idle-conns N]\n"
                 "       [--in-flight N] [--udp-count N] [--footprint-seconds N]\n"
                 "       [--only tcp|udp|idle|tls]\n");
    return 2;
  }
  // Done before a relay is started, since a child process inherits the resource limits of its
  // parent and the idle runs need thousands of descriptors on both sides.
  RaiseFiles(65536);
  // Declared before the relays so that it is destroyed after them: the direct relay keeps a
  // reference to it.
  Targets targets(o.bulkMiB << 20);

  std::vector<std::unique_ptr<Relay>> relays;
  relays.push_back(MakeDirect(targets));
  relays.push_back(MakeClient(targets, o.client));
  // The client is the subject of the benchmark, so its failure ends the run here. The optional
  // relays may fail to start and are merely dropped further down.
  if (!relays.back()) {
    Progress("the client did not come up");
    return 1;
  }
  // A plain pointer into the relay list, null when no earlier build was given or it did not start.
  // The list owns the relay.
  Relay* before = nullptr;
  // The TLS columns are measured with the client's own, nothing else.
  const bool others = o.only != "tls";
  if (others && !o.before.empty()) {
    relays.push_back(MakeClient(targets, o.before, 0, "kestrune-client before"));
    before = relays.back().get();
  }
  if (others && !o.floor.empty()) relays.push_back(MakeClient(targets, o.floor, 0, kFloor));
  // The fully static build of routers and images, beside this one.
  if (others && !o.staticBuild.empty())
    relays.push_back(MakeClient(targets, o.staticBuild, 0, kStatic));
  if (others && !o.haproxy.empty()) relays.push_back(MakeHaproxy(targets, o.haproxy));
  if (others && !o.socat.empty()) relays.push_back(MakeSocat(targets, o.socat));
  // A maker returns null when its relay does not come up. Such entries go before the samples are
  // sized and the names collected, so that positions in all three lists agree.
  std::erase(relays, nullptr);
  // The earlier build was added third, and the two ahead of it are never null here, so after the
  // erase it is still at index 2. When before is null the name is not looked at, which matters
  // because the list may then have only two entries.
  if (before && relays[2]->name() != "kestrune-client before") before = nullptr;

  // TLS to the server: the client with serverTLS on and the plain client
  // behind stunnel, each through haproxy terminating TLS; measured in the
  // same repetitions as the others, in turn with them.
  std::unique_ptr<TlsRows> tls;
  if (o.runsTLS())
    tls = std::make_unique<TlsRows>(targets,
                                    TlsRowsOptions{o.client, o.haproxy, o.stunnel, o.openssl});
  const std::vector<Relay*> tlsRelays = tls ? tls->relays() : std::vector<Relay*>{};

  // Sized once and not grown afterwards: measured holds pointers to the elements, and a
  // reallocation would leave them dangling.
  std::vector<Samples> samples(relays.size()), tlsSamples(tlsRelays.size());
  std::vector<std::pair<Relay*, Samples*>> measured;
  for (size_t i = 0; i < relays.size(); ++i) measured.emplace_back(relays[i].get(), &samples[i]);
  for (size_t i = 0; i < tlsRelays.size(); ++i) measured.emplace_back(tlsRelays[i], &tlsSamples[i]);
  // Counting starts at 1, so the first repetition begins with the client at index 1 and ends with
  // direct. Under "udp" or "idle" the loop does not run and the samples stay empty.
  for (int rep = 1; o.runsTLS() && rep <= o.reps; ++rep) {
    Progress("repetition " + std::to_string(rep) + "/" + std::to_string(o.reps));
    InTurn(rep, measured.size(),
           [&](size_t i) { Measure(*measured[i].first, o, *measured[i].second); });
  }
  // Whether the data channels resumed their sessions, read once every
  // connection-rate run is over.
  std::string tlsText, tlsMarkdown;
  if (!tlsRelays.empty()) {
    // Finds a TLS relay's samples by name, as a relay that is absent shifts the positions. The
    // result is null if no relay has that name.
    auto column = [&](const char* name) -> const Samples* {
      for (size_t i = 0; i < tlsRelays.size(); ++i) {
        if (tlsRelays[i]->name() == name) return &tlsSamples[i];
      }
      return nullptr;
    };
    // samples[1] belongs to the plain client, which the TLS figures are set against.
    const TlsSection section =
        TlsReport(column(kTlsClient), column(kStunnel), samples[1], tls->resumption(), o.inFlight);
    tlsText = "\nTLS to the server\n" + section.text;
    tlsMarkdown = "\n## TLS to the server\n\n" + section.markdown;
  }
  // The pointers in tlsRelays and measured that came from this object must not be used after this
  // line. The report text has already been built.
  tls.reset();

  std::vector<std::string> names;
  for (auto& r : relays) names.push_back(r->name());
  Table tcp(names);
  // Ties a key in the samples to its row label in the table, and says whether a larger value is
  // the better one.
  struct Figure {
    const char* key;
    std::string label;
    bool higher;
  };
  // Part of both the row labels and the lookups in the targets; with the default it reads ", 16 in
  // flight".
  const std::string inFlight = ", " + std::to_string(o.inFlight) + " in flight";
  const Figure figures[] = {
      {"bulk in", "bulk public->local (GiB/s)", true},
      {"bulk out", "bulk local->public (GiB/s)", true},
      {"cpu in", "relay CPU public->local (s/GiB)", false},
      {"cpu out", "relay CPU local->public (s/GiB)", false},
      {"wakes in", "relay wake-ups public->local (per GiB)", false},
      {"wakes out", "relay wake-ups local->public (per GiB)", false},
      {"rtt p50", "64 B round trip p50 (us)", false},
      {"rtt p99", "64 B round trip p99 (us)", false},
      {"setup p50", "set-up to first echo p50 (us)", false},
      {"setup p99", "set-up to first echo p99 (us)", false},
      {"conn/s", "short connections per second", true},
      {"cpu/conn", "relay CPU per short connection (us)", false},
      {"conn/s many", "short connections per second" + inFlight, true},
      {"cpu/conn many", "relay CPU per short connection" + inFlight + " (us)", false},
  };
  for (const auto& f : figures) {
    std::vector<std::optional<double>> row;
    for (auto& s : samples) {
      // Asking count first matters: indexing the map with a missing key would insert an empty list
      // and take a percentile of nothing. The empty cell keeps later columns in their places.
      if (s.count(f.key))
        row.push_back(Percentile(s[f.key], 0.5));
      else
        row.push_back(std::nullopt);
    }
    tcp.add(f.label, f.higher, row);
  }

  Progress("UDP");
  // These columns must follow the order in which the ways are added below: direct, client, earlier
  // build, socat. The results are matched to them by position alone.
  std::vector<std::string> udpNames{"direct", "kestrune-client"};
  if (before) udpNames.push_back(before->name());
  if (!o.socat.empty()) udpNames.push_back("socat");
  Table udp(udpNames);
  // The window is how many datagrams may be unanswered: a flood at 128, a
  // closed loop with only a few waiting at a time at 64.
  for (int window : kUDPWindows) {
    for (size_t size : {size_t(64), size_t(1400)}) {
      if (!o.runs("udp")) break;
      // Repeated like the TCP figures, in turn; socat is started afresh for
      // each measurement. The loss shown is the worst repetition's.
      std::vector<std::function<UDPRate()>> ways{
          [&] { return UDPEcho(nullptr, targets.udpPort, size, o.udpCount, window, -1); },
          [&] {
            // The port is 0 because the datagrams enter through the relay given as first argument.
            // The direct way does the opposite, with no relay and the target's own port.
            return UDPEcho(relays[1].get(), 0, size, o.udpCount, window,
                           relays[1]->pid(Service::Echo));
          }};
      if (before) {
        ways.push_back([&] {
          return UDPEcho(before, 0, size, o.udpCount, window, before->pid(Service::Echo));
        });
      }
      if (!o.socat.empty()) {
        ways.push_back([&] {
          int port = 0;
          // This socat listens without the fork option and so serves a single peer, which is why
          // each measurement needs a new one. The start call fills in port, and the process is
          // held until the echo run has returned its result.
          auto socat = StartSocatUDP(targets, o.socat, port);
          return UDPEcho(nullptr, port, size, o.udpCount, window, socat->pid());
        });
      }
      std::vector<std::vector<double>> rates(ways.size()), losses(ways.size()), cpus(ways.size());
      for (int rep = 0; rep < o.reps; ++rep) {
        // The repetitions count from 0 here, so the first one begins with the direct way.
        InTurn(rep, ways.size(), [&](size_t i) {
          const UDPRate r = ways[i]();
          rates[i].push_back(r.perSecond);
          losses[i].push_back(r.loss * 100);
          // Ways without a process to charge, such as direct, give a negative figure. Their list
          // stays empty and turns into an empty cell below.
          if (r.cpuUsPerDatagram >= 0) cpus[i].push_back(r.cpuUsPerDatagram);
        });
      }
      std::vector<std::optional<double>> rate, loss, cpu;
      for (size_t i = 0; i < ways.size(); ++i) {
        rate.push_back(Percentile(rates[i], 0.5));
        // The maximum is used instead of the median, so loss in a single repetition still shows.
        // The iterator is valid because at least one repetition has run.
        loss.push_back(*std::max_element(losses[i].begin(), losses[i].end()));
        cpu.push_back(cpus[i].empty() ? std::nullopt : std::optional(Percentile(cpus[i], 0.5)));
      }
      const std::string s = std::to_string(size);
      udp.add(UDPRow(s, "datagrams echoed per second", window), true, rate);
      udp.add(UDPRow(s, "relay CPU per datagram (us)", window), false, cpu);
      udp.add(UDPRow(s, "loss (%)", window), false, loss);
    }
  }
  // Ends the relays of the TCP and UDP parts before the idle ones start. From here on before and
  // measured point to relays that are gone; names holds copies and stays usable.
  relays.clear();

  // Each forwarded connection costs two descriptors in the client and two
  // here; without the right to raise the hard limit, that caps the count.
  const int most = int((FileLimit() - 64) / 2);
  std::vector<IdleRow> idle;
  // Takes ownership of the relay, so it ends when the call returns and the next run starts with a
  // new process. A relay that did not start is skipped and gets no row.
  auto idleRun = [&](std::unique_ptr<Relay> r, int n) {
    if (!r) return;
    Progress("idle connections: " + r->name() + ", " + std::to_string(n));
    idle.push_back({r->name(), n, ManyIdle(*r, n)});
  };
  // The idle footprint is also taken of the shipped build (link-time
  // optimised, unused code dropped) when given: what a box runs from the
  // package. Most of an idle client's RSS is pages of its code and its
  // libraries, so the two builds differ there.
  Footprint fp, fpShipped, fpStatic;
  if (o.runs("idle")) {
    idleRun(MakeClient(targets, o.client), std::min(o.idleConns, most));
    // A second run on a new client goes up to the descriptor limit, but only if that is more than
    // was asked for. It adds a row of its own, which is judged separately.
    if (most > o.idleConns) idleRun(MakeClient(targets, o.client), most);
    if (!o.before.empty())
      idleRun(MakeClient(targets, o.before, 0, "kestrune-client before"),
              std::min(o.idleConns, most));
    if (!o.haproxy.empty()) idleRun(MakeHaproxy(targets, o.haproxy), std::min(o.idleConns, most));
    Progress("idle footprint");
    fp = IdleFootprint(targets, o.client, o.footprintSeconds);
    if (!o.shipped.empty()) fpShipped = IdleFootprint(targets, o.shipped, o.footprintSeconds);
    if (!o.staticBuild.empty())
      fpStatic = IdleFootprint(targets, o.staticBuild, o.footprintSeconds);
  }

  std::string targetsText;
  // Adds one line to the list of targets, which is used both on the console and in the results
  // file.
  auto target = [&](const std::string& what, bool ok, const std::string& detail) {
    targetsText += "- " + what + ": " + Verdict(ok) + " (" + detail + ")\n";
  };
  auto ratioText = [](const std::optional<double>& r) { return r ? Fixed(*r, 2) + "x" : "n/a"; };
  auto vsHaproxy = [&](const std::string& metric) { return tcp.ratioTo(metric, "haproxy"); };
  // An absent figure makes the ratio empty, and the conditions test for that first. A target
  // without its figures, for instance because haproxy was not given, therefore reads MISSED with
  // "n/a".
  const auto bulkIn = vsHaproxy("bulk public->local (GiB/s)");
  const auto bulkOut = vsHaproxy("bulk local->public (GiB/s)");
  target("bulk >= 1.0x haproxy, each direction",
         bulkIn && bulkOut && *bulkIn >= 1.0 && *bulkOut >= 1.0,
         "public->local " + ratioText(bulkIn) + ", local->public " + ratioText(bulkOut));
  // For costs a ratio below 1 is the better one, so the comparison is turned round from the bulk
  // target.
  const auto cpuIn = vsHaproxy("relay CPU public->local (s/GiB)");
  const auto cpuOut = vsHaproxy("relay CPU local->public (s/GiB)");
  target("relay CPU per GiB <= 1.0x haproxy, each direction",
         cpuIn && cpuOut && *cpuIn <= 1.0 && *cpuOut <= 1.0,
         "public->local " + ratioText(cpuIn) + ", local->public " + ratioText(cpuOut));
  for (const char* metric : {"64 B round trip p50 (us)", "64 B round trip p99 (us)"}) {
    const auto mine = tcp.value(metric, "kestrune-client");
    std::optional<double> best;
    std::string bestName;
    for (const auto& n : names) {
      const auto v = tcp.value(metric, n);
      // Only the reference relays and the earlier build compete for the best value. The other
      // columns, the current client among them if it is no reference, are passed over.
      if (!IsReference(n) && n != "kestrune-client before") continue;
      // Lower is better for round trips, so the smallest median wins; on a tie the column that
      // comes first is kept.
      if (v && (!best || *v < *best)) {
        best = v;
        bestName = n;
      }
    }
    target(std::string(metric) + " no worse than the earlier build and the best reference relay",
           mine && best && *mine <= *best,
           (mine ? Fixed(*mine, 1) : "-") + " us vs " + (best ? Fixed(*best, 1) : "-") + " us (" +
               bestName + ")");
  }
  const auto cpuConn = vsHaproxy("relay CPU per short connection (us)");
  target("relay CPU per connection <= 1.2x haproxy", cpuConn && *cpuConn <= 1.2,
         ratioText(cpuConn));
  const auto setup = vsHaproxy("set-up to first echo p50 (us)");
  target("set-up p50 <= 1.2x haproxy", setup && *setup <= 1.2, ratioText(setup));
  const auto rate = vsHaproxy("short connections per second");
  target("connections per second >= 0.75x haproxy", rate && *rate >= 0.75, ratioText(rate));
  // The label must carry the same suffix as the row, or the lookup would find the figure for one
  // connection at a time or none.
  const auto many = vsHaproxy("short connections per second" + inFlight);
  target("connections per second" + inFlight + ", >= 1.0x haproxy", many && *many >= 1.0,
         ratioText(many));
  const auto cpuMany = vsHaproxy("relay CPU per short connection" + inFlight + " (us)");
  target("relay CPU per connection" + inFlight + ", <= 1.0x haproxy", cpuMany && *cpuMany <= 1.0,
         ratioText(cpuMany));
  for (const auto& row : idle) {
    // The comparison is exact, so the earlier build and haproxy keep their rows in the idle table
    // but are not judged here.
    if (row.relay != "kestrune-client") continue;
    const auto& c = row.got;
    target(std::to_string(row.asked) +
               " idle forwarded connections, <= 2 KiB RSS each, constant threads",
           c.opened == row.asked && c.echoed == c.opened && c.rssPerConnKiB <= 2 &&
               c.threadsAfter == c.threadsBefore,
           std::to_string(c.opened) + " opened, " + std::to_string(c.echoed) + " echoed, " +
               Fixed(c.rssPerConnKiB, 2) + " KiB each, threads " + std::to_string(c.threadsBefore) +
               " -> " + std::to_string(c.threadsAfter));
  }
  for (int window : kUDPWindows) {
    for (const char* size : {"64", "1400"}) {
      // The sizes are written as text here and must equal the decimal form used when the rows were
      // added, or the labels would not match.
      const auto r = udp.ratioTo(UDPRow(size, "datagrams echoed per second", window), "socat");
      const auto loss = udp.value(UDPRow(size, "loss (%)", window), "kestrune-client");
      const std::string at =
          window == kUDPWindows[0] ? "" : " at a window of " + std::to_string(window);
      target(
          std::string("UDP ") + size + " B" + at + " >= 3x socat with no loss through the client",
          r && *r >= 3 && loss && *loss == 0,
          ratioText(r) + ", loss " + (loss ? Fixed(*loss, 2) : "-") + " %");
    }
  }
  // The shipped build is judged whenever one was given; otherwise it is the client under test. The
  // limit of 6144 KiB is 6 MiB, and a size of 0 does not pass.
  const Footprint& judged = o.shipped.empty() ? fp : fpShipped;
  target(std::string("idle RSS <= 6 MiB with 10 tunnels") +
             (o.shipped.empty() ? "" : ", shipped build"),
         judged.rssKiB > 0 && judged.rssKiB <= 6144,
         (o.shipped.empty() ? "" : std::to_string(fpShipped.rssKiB) + " KiB shipped, ") +
             std::to_string(fp.rssKiB) + " KiB this build, " + std::to_string(fp.threads) +
             " threads");
  if (!o.staticBuild.empty()) {
    target(
        "static build: idle RSS <= 3 MiB with 10 tunnels",
        fpStatic.rssKiB > 0 && fpStatic.rssKiB <= 3072,
        std::to_string(fpStatic.rssKiB) + " KiB, " + std::to_string(fpStatic.threads) + " threads");
    // Nothing on the data path may be slower for being static.
    std::string detail;
    bool within = true;
    for (const auto& [metric, higher] :
         {std::pair<const char*, bool>{"bulk public->local (GiB/s)", true},
          {"bulk local->public (GiB/s)", true},
          {"relay CPU public->local (s/GiB)", false},
          {"relay CPU local->public (s/GiB)", false}}) {
      // Divides the static build's figure by the other's. Bulk of 9.6 against 10 GiB/s gives 0.96
      // and passes the lower bound of 0.95; CPU of 0.53 against 0.50 s/GiB gives 1.06 and fails
      // the upper bound of 1.05.
      const auto mine = tcp.value(metric, kStatic);
      const auto dynamic = tcp.value(metric, "kestrune-client");
      const std::optional<double> r =
          mine && dynamic && *dynamic > 0 ? std::optional(*mine / *dynamic) : std::nullopt;
      // One missing or failing figure makes the whole target fail, yet the loop goes on so that
      // the detail lists all four ratios.
      within = within && r && (higher ? *r >= 0.95 : *r <= 1.05);
      detail += std::string(detail.empty() ? "" : ", ") + metric + " " + ratioText(r);
    }
    target("static build: bulk and CPU per GiB within 5 % of this build", within, detail);
  }
  // A heartbeat is a short burst (ticker, write, the answer's read); any
  // other timer or poll would show as bursts of its own.
  target("no wake-ups besides the heartbeat", fp.bursts <= fp.heartbeats + 1,
         std::to_string(fp.bursts) + " bursts of activity for " + std::to_string(fp.heartbeats) +
             " heartbeats in " + std::to_string(o.footprintSeconds) + " s; " +
             Fixed(fp.wakeupsPerMin, 0) + " context switches per minute");

  // Written as a Markdown table, and printed on the console in the same form.
  std::string idleText =
      "| relay | connections | opened | echoed | RSS per connection (KiB) | threads "
      "|\n|---|---:|---:|---:|---:|---|\n";
  for (const auto& row : idle) {
    idleText += "| " + row.relay + " | " + std::to_string(row.asked) + " | " +
                std::to_string(row.got.opened) + " | " + std::to_string(row.got.echoed) + " | " +
                Fixed(row.got.rssPerConnKiB, 2) + " | " + std::to_string(row.got.threadsBefore) +
                " -> " + std::to_string(row.got.threadsAfter) + " |\n";
  }

  const std::string summary =
      Machine() + "; " + std::to_string(o.reps) + " repetitions, medians; bulk " +
      std::to_string(o.bulkMiB) + " MiB per stream; " + std::to_string(o.setups) +
      " short connections (one at a time, then " + std::to_string(o.inFlight) + " in flight) and " +
      std::to_string(o.udpCount) + " datagrams per figure; load average at the start " +
      LoadAverage() + "\n";
  std::printf("%s\nTCP\n%s%s\nUDP\n%s\nIdle connections\n%s\nTargets\n%s", summary.c_str(),
              tcp.text().c_str(), tlsText.c_str(), udp.text().c_str(), idleText.c_str(),
              targetsText.c_str());
  // The console gets the tables as plain text and the file gets them as Markdown. Opening the file
  // replaces what it held before.
  if (!o.out.empty()) {
    std::ofstream md(o.out);
    md << "# Forwarding benchmark results\n\n"
       << "Figures written by `make bench` (bench/run.sh); the discussion at the end comes from "
          "bench/results-notes.md.\n\n"
       << summary << "\n## TCP\n\n"
       << tcp.markdown() << tlsMarkdown << "\n## UDP\n\n"
       << udp.markdown() << "\n## Idle connections\n\n"
       << idleText << "\n## Targets\n\n"
       << targetsText;
  }
  return 0;
}
