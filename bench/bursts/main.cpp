// What a burst leaves behind: the client's resident memory above its
// baseline one heartbeat interval after each of five bursts, per kind of
// burst, against kestrune-testserver on loopback. A client that keeps what
// a burst took, or takes more with every burst, shows here.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "procstat.h"
#include "report.h"
#include "sock.h"
#include "support/never_answers.h"

using namespace bench;
using kestrune::test::NeverAnswers;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::string client, testserver, only;
  int count = 2000;  // requests per burst
  int bursts = 5;
  std::chrono::milliseconds settle{5000};  // one heartbeat interval of the client
};

// Takes the arguments as pairs of flag and value. An unknown flag fails the whole parse, as does a
// missing binary path or a count or burst number below 1.
bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--client")
      o.client = v;
    else if (k == "--testserver")
      o.testserver = v;
    else if (k == "--only")
      o.only = v;
    else if (k == "--count")
      o.count = std::stoi(v);
    else if (k == "--bursts")
      o.bursts = std::stoi(v);
    else if (k == "--settle-ms")
      o.settle = std::chrono::milliseconds(std::stoi(v));
    else
      return false;
  }
  return !o.client.empty() && !o.testserver.empty() && o.count > 0 && o.bursts > 0;
}

// ListenTCP puts the port it got into port, and the listener is closed at once so that the process
// told this number can bind it itself.
int FreePort() {
  int port = 0;
  CloseFd(ListenTCP(port));
  return port;
}

// The test server's admin socket: one command line, one answer line.
class Admin {
 public:
  explicit Admin(int port) : fd_(ConnectTCP(port)) {}
  ~Admin() { CloseFd(fd_); }
  std::string command(const std::string& line) {
    std::string answer;
    const std::string out = line + "\n";
    // A failed connect, write or read comes back as "err", so callers need only look for a leading
    // "ok".
    if (fd_ < 0 || !WriteAll(fd_, out.data(), out.size()) || !ReadLine(fd_, answer)) return "err";
    return answer;
  }
  int number(const std::string& line) {
    const std::string a = command(line);
    return a.rfind("ok ", 0) == 0 ? std::stoi(a.substr(3)) : -1;
  }
  // Data channels so far: the preambles are a JSON array of strings.
  int dataChannels() {
    // Each string brings two quote marks, so ["7","8","9"] holds six and counts as 3. This needs
    // preambles without quotes of their own.
    const std::string a = command("datachans");
    return int(std::count(a.begin(), a.end(), '"') / 2);
  }

 private:
  int fd_;
};

// One console request on a connection of its own; true when it was answered.
bool ConsoleRequest(int port) {
  const int fd = ConnectTCP(port);
  if (fd < 0) return false;
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  char buf[4096];
  const bool ok = WriteAll(fd, req.data(), req.size()) && ::read(fd, buf, sizeof buf) > 0;
  // Connection: close has the server end the stream after its answer, which is what ends this
  // loop.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  CloseFd(fd);
  return ok;
}

// With countsAnswers false, burst returns only when its requests are over, and its result stands
// for both asked and answered.
struct Case {
  std::string name;
  // Sends one burst; the number of answers the burst must bring.
  std::function<int(Admin&, int consolePort, int count)> burst;
  bool countsAnswers = true;  // answers to wait for: connResult and data channels
};

struct Row {
  std::string name;
  int64_t baselineKiB = 0;
  std::vector<int64_t> aboveKiB;
  int64_t peakKiB = 0;
  int answered = 0, asked = 0;
};

std::string BurstOf(int count, const std::string& fields) {
  return "burst " + std::to_string(count) + " " + fields;
}

// Each case gets a new server and client, so memory kept from one case cannot raise the baseline
// of the next. An early return leaves aboveKiB empty, which main shows as dashes. Locals go in
// reverse order, so the client is ended before the server it is connected to.
Row RunCase(const Options& o, const Case& c) {
  Row row{c.name};
  NeverAnswers never;
  int udpPort = 0;
  // Bound but never read: the udp tunnel has a target whose port stays taken until the case ends.
  const int udpFd = BindUDP(udpPort);
  const int control = FreePort(), data = FreePort(), admin = FreePort(), web = FreePort();
  Child server({o.testserver, "--control-port", std::to_string(control), "--data-port",
                std::to_string(data), "--admin-port", std::to_string(admin)});
  if (!WaitListening(admin)) return row;
  const std::string dir = TempDir();
  auto tunnel = [](const std::string& name, const std::string& type, int port) {
    return "{\"name\":\"" + name + "\",\"type\":\"" + type +
           "\",\"localAddr\":\"127.0.0.1:" + std::to_string(port) + "\"}";
  };
  // Nothing listens on the port given to "refused", so dials to it are turned down at once. No
  // tunnel is called "missing", which is what the two missing-tunnel cases rely on.
  WriteFile(dir + "/config.json",
            "{\"serverAddr\":\"127.0.0.1\",\"token\":\"bench\",\"controlPort\":" +
                std::to_string(control) + ",\"dataPort\":" + std::to_string(data) +
                ",\"clientName\":\"bench\",\"localWebPort\":" + std::to_string(web) +
                ",\"tunnels\":[" + tunnel("never", "tcp", never.port) + "," +
                tunnel("refused", "tcp", FreePort()) + "," + tunnel("udp", "udp", udpPort) + "]}");
  Child client({o.client, "-dir", dir}, {"KESTRUNE_QUIET=1"});
  Admin a(admin);
  if (a.command("wait register 15000").rfind("ok", 0) != 0) return row;
  WaitListening(web);
  // By default this idles 6 s, longer than one heartbeat interval, so the baseline is not taken in
  // the middle of start-up.
  std::this_thread::sleep_for(o.settle + 1s);
  row.baselineKiB = RssKiB(client.pid());
  for (int b = 0; b < o.bursts; ++b) {
    // The server's counts run on across bursts, so each burst is measured as a difference: with
    // 2000 before and 3500 now, 1500 of this one are answered.
    const int before = a.number("count connResult") + a.dataChannels();
    const int want = c.burst(a, web, o.count);
    row.asked += want;
    // Every request is answered (bounded: a dial waits at most its time
    // limit, set-ups beyond the limit in flight queue behind it).
    int got = 0;
    // The body runs before the first sleep, so each burst gets at least one peak sample. Later
    // ones are 200 ms apart, and a shorter peak between two can go unseen.
    for (auto until = std::chrono::steady_clock::now() + 10min;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
      row.peakKiB = std::max(row.peakKiB, RssKiB(client.pid()));
      if (!c.countsAnswers ||
          (got = a.number("count connResult") + a.dataChannels() - before) >= want)
        break;
    }
    row.answered += c.countsAnswers ? got : want;
    std::this_thread::sleep_for(o.settle);
    row.aboveKiB.push_back(RssKiB(client.pid()) - row.baselineKiB);
  }
  CloseFd(udpFd);
  return row;
}

std::vector<Case> Cases() {
  // fields is copied into the returned function, which is called after newConns is gone. A burst
  // the server does not accept counts as 0 asked, so there is nothing to wait for.
  auto newConns = [](std::string fields) {
    return [fields](Admin& a, int, int count) {
      return a.command(BurstOf(count, fields)).rfind("ok", 0) == 0 ? count : 0;
    };
  };
  return {
      {"target never answers", newConns(R"({"tunnel":"never"})")},
      {"target refuses", newConns(R"({"tunnel":"refused"})")},
      {"missing tunnel, TCP", newConns(R"({"tunnel":"missing"})")},
      {"missing tunnel, UDP", newConns(R"({"tunnel":"missing","udp":true})")},
      {"UDP sessions", newConns(R"({"tunnel":"udp","udp":true})")},
      {"console requests",
       [](Admin&, int web, int count) {
         std::vector<std::thread> load;
         std::atomic<int> ok{0};
         constexpr int kParallel = 8;
         for (int t = 0; t < kParallel; ++t) {
           load.emplace_back([&, t] {
             // Each thread takes every eighth request from its own number on: thread 3 sends 3,
             // 11, 19 and so on, 250 of the default 2000. t is captured by value because the outer
             // loop changes it.
             for (int i = t; i < count; i += kParallel) ok += ConsoleRequest(web) ? 1 : 0;
           });
         }
         for (auto& t : load) t.join();
         return ok.load();
       },
       false},
  };
}

std::string MiB(int64_t kib) {
  return Fixed(double(kib) / 1024, 1);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: kestrune-bench-bursts --client BIN --testserver BIN [--count N]\n"
                 "       [--bursts N] [--settle-ms MS] [--only CASE]\n");
    return 2;
  }
  RaiseFiles(65536);
  std::string table = "| burst of " + std::to_string(o.count) + " | baseline (MiB) |";
  std::string rule = "|---|---:|";
  for (int b = 1; b <= o.bursts; ++b) {
    table += " after " + std::to_string(b) + " |";
    rule += "---:|";
  }
  table += " peak above | answered |\n" + rule + "---:|---:|\n";
  for (const Case& c : Cases()) {
    // Part of a name is enough: "UDP" runs both "missing tunnel, UDP" and "UDP sessions".
    if (!o.only.empty() && c.name.find(o.only) == std::string::npos) continue;
    std::fprintf(stderr, "bursts: %s\n", c.name.c_str());
    const Row r = RunCase(o, c);
    table += "| " + r.name + " | " + MiB(r.baselineKiB) + " |";
    for (int64_t k : r.aboveKiB) table += " " + MiB(k) + " |";
    // Fills the columns of bursts that did not run, so the row stays as wide as the header.
    for (size_t k = r.aboveKiB.size(); k < size_t(o.bursts); ++k) table += " - |";
    table += " " + MiB(r.peakKiB - r.baselineKiB) + " | " + std::to_string(r.answered) + "/" +
             std::to_string(r.asked) + " |\n";
  }
  std::printf(
      "RSS above the baseline (MiB) %lld ms after each burst was answered; the baseline is taken "
      "once the client has registered and idled one interval.\n\n%s",
      static_cast<long long>(o.settle.count()), table.c_str());
  return 0;
}
