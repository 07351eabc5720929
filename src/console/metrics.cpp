/*
 * Builds the metrics page from a status snapshot and process facts. MetricsText appends one family
 * after another to an Exposition and takes the text at the end. It reads no file itself, so
 * ReadProcessFacts must have filled in the descriptor count and memory size before.
 */
#include "console/metrics.h"

#include <unistd.h>

#include <filesystem>

#include "common/files.h"
#include "common/strfmt.h"

namespace kestrune::console {
namespace {

// The states the control session goes through.
constexpr std::string_view kStates[] = {"offline", "connecting", "online"};

// The format wants a family's HELP and TYPE lines ahead of its samples and those samples together,
// so call family once, then sample for each of its lines.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += Format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
  // Labels come joined but without braces: state="online" with value 1 gives name{state="online"}
  // 1, and empty labels give name 1.
  void sample(std::string_view name, const std::string& labels, int64_t value) {
    out_ += Format("%s%s %d\n", name, labels.empty() ? "" : "{" + labels + "}", value);
  }
  // Moves the text out, so it is called last.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Escaping here keeps a quote or line feed in a value from breaking the sample line.
std::string label(std::string_view name, std::string_view value) {
  return Format("%s=\"%s\"", name, EscapeLabel(value));
}

std::string tunnelLabels(const LocalTunnelView& t) {
  return label("tunnel", t.Name) + "," + label("type", t.Type) + "," + label("source", t.Source);
}

// Each metric walks the tunnels anew, as grouping by tunnel would scatter a family's samples. With
// no tunnels the two header lines still go out.
void tunnelFamily(Exposition& e, const StatusView& s, std::string_view name, std::string_view type,
                  std::string_view help, int64_t (*value)(const LocalTunnelView&)) {
  e.family(name, type, help);
  for (const LocalTunnelView& t : s.Tunnels) e.sample(name, tunnelLabels(t), value(t));
}

}  // namespace

// A single pass over the input means the added backslashes are not escaped again: a"b becomes
// a\"b.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The error_code forms keep an unreadable /proc/self/fd from throwing; the loop then ends with the
// count it has reached.
void ReadProcessFacts(ProcessFacts& out) {
  std::error_code ec;
  int64_t fds = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  // The listing holds its own descriptor while it runs.
  out.openFds = fds > 0 ? fds - 1 : 0;
  // statm: total pages, then resident pages.
  const std::vector<int64_t> statm = ReadNumbers("/proc/self/statm", 2);
  // statm counts pages: 2560 resident pages of 4096 bytes make 10485760. Without two numbers the
  // field keeps its earlier value.
  if (statm.size() == 2) out.residentBytes = statm[1] * ::sysconf(_SC_PAGESIZE);
}

std::string MetricsText(const StatusView& s, const ProcessFacts& p) {
  Exposition e;
  tunnelFamily(e, s, "kestrune_tunnel_in_bytes_total", "counter",
               "Bytes carried from the server to the local target.",
               [](const LocalTunnelView& t) { return t.InBytes; });
  tunnelFamily(e, s, "kestrune_tunnel_out_bytes_total", "counter",
               "Bytes carried from the local target to the server.",
               [](const LocalTunnelView& t) { return t.OutBytes; });
  tunnelFamily(e, s, "kestrune_tunnel_active_connections", "gauge",
               "Connections and UDP sessions open now.",
               [](const LocalTunnelView& t) { return t.ActiveConns; });
  tunnelFamily(e, s, "kestrune_tunnel_connections_total", "counter",
               "Connections and UDP sessions since start.",
               [](const LocalTunnelView& t) { return t.TotalConns; });
  tunnelFamily(e, s, "kestrune_tunnel_registered", "gauge",
               "1 when the server accepted the tunnel.",
               [](const LocalTunnelView& t) { return static_cast<int64_t>(t.Registered); });

  e.family("kestrune_client_state", "gauge", "1 for the control session's current state.");
  // Each listed state gets a sample, so its series does not come and go: online gives 0, 0, 1.
  bool known = false;
  for (std::string_view st : kStates) {
    known = known || st == s.State;
    e.sample("kestrune_client_state", label("state", st), st == s.State ? 1 : 0);
  }
  // A state outside the list gets its own sample, so the current state still shows as 1.
  if (!known) e.sample("kestrune_client_state", label("state", s.State), 1);
  e.family("kestrune_client_sessions_total", "counter", "Control sessions started.");
  e.sample("kestrune_client_sessions_total", "", s.Sessions);
  e.family("kestrune_client_uptime_seconds", "gauge", "Seconds since the client started.");
  e.sample("kestrune_client_uptime_seconds", "", p.uptimeSeconds);
  e.family("kestrune_log_entries_total", "counter", "Log entries made, per level.");
  // Levels appear in the order logCounts holds them; an empty list leaves just the header lines.
  for (const auto& [level, n] : p.logCounts) {
    e.sample("kestrune_log_entries_total", label("level", level), n);
  }
  e.family("kestrune_forward_setups_in_flight", "gauge",
           "Connection set-ups (local dial and data channel) running now.");
  e.sample("kestrune_forward_setups_in_flight", "", p.setups.inFlight);
  e.family("kestrune_forward_setups_waiting", "gauge",
           "Connection requests waiting for a set-up to end before theirs starts.");
  e.sample("kestrune_forward_setups_waiting", "", p.setups.waiting);
  e.family("kestrune_forward_setups_waited_total", "counter",
           "Connection requests that had to wait for a set-up to end, since start.");
  e.sample("kestrune_forward_setups_waited_total", "", p.setups.waitedTotal);
  // Unset tls leaves the whole family out instead of showing zeros.
  if (p.tls) {
    constexpr std::string_view kTls = "kestrune_tls_handshakes_total";
    e.family(kTls, "counter",
             "TLS handshakes with the server since start: full, resumed (a session the server "
             "gave before) and failed.");
    e.sample(kTls, label("result", "full"), p.tls->full);
    e.sample(kTls, label("result", "resumed"), p.tls->resumed);
    e.sample(kTls, label("result", "failed"), p.tls->failed);
  }
  e.family("process_open_fds", "gauge", "Open file descriptors.");
  e.sample("process_open_fds", "", p.openFds);
  e.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  e.sample("process_resident_memory_bytes", "", p.residentBytes);
  return e.take();
}

}  // namespace kestrune::console
