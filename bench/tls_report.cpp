/*
 * Turns the samples of up to three columns into one table of medians and ratios, rendered both as
 * aligned text and as Markdown. kFigures fixes the rows and their order; TlsReport looks up each
 * figure, forms its ratios, judges its target and appends the handshake counts. A missing value
 * travels as an empty optional through Median and Ratio until Show prints it as "-", so a column
 * that did not come up still leaves a full table.
 */
#include "tls_report.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "report.h"

namespace bench {

namespace {

// One row of the table: where its samples are found, how it is labelled and how it is judged.
struct Figure {
  const char* key;
  // The label, with ", N in flight" before `unit` for the figures of
  // connections kept in flight together.
  const char* label;
  // Begins with its own space, because it is joined straight onto the label.
  const char* unit;
  bool inFlight;
  // The TLS client's ratio to stunnel that is aimed at, at least (or, for
  // a figure where less is better, at most); 0: none.
  double target;
  // Whether more is better, which picks >= or <= against the target; it has no effect when target
  // is 0.
  bool higher;
};

constexpr Figure kFigures[] = {
    {"bulk in", "bulk public->local", " (GiB/s)", false, 1.3, true},
    {"bulk out", "bulk local->public", " (GiB/s)", false, 1.3, true},
    {"cpu in", "client-side CPU public->local", " (s/GiB)", false, 0, false},
    {"cpu out", "client-side CPU local->public", " (s/GiB)", false, 0, false},
    {"rtt p50", "64 B round trip p50", " (us)", false, 0.8, false},
    {"rtt p99", "64 B round trip p99", " (us)", false, 0, false},
    {"setup p50", "set-up to first echo p50", " (us)", false, 0, false},
    {"conn/s", "short connections per second", "", false, 1.5, true},
    {"cpu/conn", "client-side CPU per short connection", " (us)", false, 0, false},
    {"conn/s many", "short connections per second", "", true, 1.5, true},
    {"cpu/conn many", "client-side CPU per short connection", " (us)", true, 0, false},
};

// A null column, an unknown key and an empty list all give nullopt, so the 0 that Percentile
// returns for no samples cannot pass for a measurement. For an even count the upper middle value
// is taken: of four samples, the third smallest.
std::optional<double> Median(const Samples* s, const char* key) {
  if (!s) return std::nullopt;
  const auto it = s->find(key);
  if (it == s->end() || it->second.empty()) return std::nullopt;
  return Percentile(it->second, 0.5);
}

std::optional<double> Ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b == 0) return std::nullopt;
  return *a / *b;
}

std::string Show(std::optional<double> v, const char* unit = "") {
  return v ? Fixed(*v, 2) + unit : "-";
}

// Needs at least one line, and none longer than the first, which sizes `width`. Each cell is
// padded to its column plus two spaces: 4 characters in a column of 6 get 4 spaces.
std::string Text(const std::vector<std::vector<std::string>>& cells) {
  std::vector<size_t> width(cells[0].size(), 0);
  for (const auto& line : cells) {
    for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
  }
  std::string out;
  for (const auto& line : cells) {
    for (size_t i = 0; i < line.size(); ++i)
      out += line[i] + std::string(width[i] - line[i].size() + 2, ' ');
    out += "\n";
  }
  return out;
}

std::string Markdown(const std::vector<std::vector<std::string>>& cells) {
  std::string out;
  for (size_t n = 0; n < cells.size(); ++n) {
    out += "|";
    for (const auto& cell : cells[n]) out += " " + cell + " |";
    out += "\n";
    // The rule under the header is what makes it a table; "---:" right-aligns the columns after
    // the first.
    if (n == 0) {
      out += "|---|";
      for (size_t i = 1; i < cells[0].size(); ++i) out += "---:|";
      out += "\n";
    }
  }
  return out;
}

std::string Counts(const char* who, const std::optional<TlsCounts>& c) {
  if (!c) return std::string("- ") + who + ": not read\n";
  // Failed handshakes stay out of the share: 30 full and 90 resumed make 75 % however many failed.
  // With none at all "-" avoids a division by zero.
  const int64_t all = c->full + c->resumed;
  return std::string("- ") + who + ": " + std::to_string(c->full) + " full, " +
         std::to_string(c->resumed) + " resumed, " + std::to_string(c->failed) + " failed (" +
         (all > 0 ? Fixed(100.0 * double(c->resumed) / double(all), 2) : "-") + " % resumed)\n";
}

}  // namespace

TlsSection TlsReport(const Samples* tls, const Samples* stunnel, const Samples& plain,
                     const Resumption& handshakes, int inFlight) {
  // The header sets the number and order of cells that each row pushed below has to follow.
  std::vector<std::vector<std::string>> cells{{"figure", kTlsClient, kStunnel, "TLS/stunnel",
                                               "target", "kestrune-client (plain)", "TLS/plain"}};
  std::string targets;
  for (const auto& f : kFigures) {
    const auto mine = Median(tls, f.key), ref = Median(stunnel, f.key), own = Median(&plain, f.key);
    const auto ratio = Ratio(mine, ref);
    const std::string label = std::string(f.label) +
                              (f.inFlight ? ", " + std::to_string(inFlight) + " in flight" : "") +
                              f.unit;
    std::string target;
    if (f.target > 0) {
      // Without a ratio the target counts as missed. The unrounded ratio is compared: 36 us
      // against 50 us is 0.72, which meets "<= 0.8".
      const bool met = ratio && (f.higher ? *ratio >= f.target : *ratio <= f.target);
      target = std::string(f.higher ? ">= " : "<= ") + Fixed(f.target, 1) + "x " +
               (met ? "met" : "MISSED");
      targets += "- " + label + ": TLS " + (f.higher ? ">= " : "<= ") + Fixed(f.target, 1) +
                 "x stunnel: " + (met ? "met" : "MISSED") + " (" + Show(ratio, "x") + ")\n";
    }
    cells.push_back({label, Show(mine), Show(ref), Show(ratio, "x"), target, Show(own),
                     Show(Ratio(mine, own), "x")});
  }
  const std::string counts =
      Counts("the TLS client's /metrics (kestrune_tls_handshakes_total)", handshakes.client) +
      Counts("haproxy in front of the TLS client (both ports)", handshakes.tlsFront) +
      Counts("haproxy in front of stunnel (both ports)", handshakes.stunnelFront);
  const std::string note =
      "Client-side CPU is the client's, and stunnel's in its column; the haproxy in front of "
      "each is the server's side and not counted.\n";
  TlsSection s;
  s.text = Text(cells) + note + "Targets, TLS to stunnel (not a failure of the run):\n" + targets +
           "TLS handshakes over the run:\n" + counts;
  // Markdown needs the blank lines to end the table and to set the lists apart from the
  // paragraphs.
  s.markdown = Markdown(cells) + "\n" + note + "\nTargets, TLS to stunnel:\n\n" + targets +
               "\nTLS handshakes over the run:\n\n" + counts;
  return s;
}

}  // namespace bench
