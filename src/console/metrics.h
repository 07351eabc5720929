#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/status_view.h"
#include "forward/setup_queue.h"

namespace kestrune::console {

// What /metrics reports beside the status snapshot.
struct ProcessFacts {
  int64_t uptimeSeconds = 0;
  std::vector<std::pair<std::string, int64_t>> logCounts;  // level, entries
  int64_t openFds = 0;
  int64_t residentBytes = 0;
  SetupCounts setups;
  std::optional<TlsCounts> tls;  // while the settings ask for TLS
};

// The process's open descriptors and resident memory, read from /proc;
// 0 for what cannot be read.
void ReadProcessFacts(ProcessFacts& out);

// The Prometheus text exposition (format 0.0.4) of the snapshot and facts.
std::string MetricsText(const StatusView& s, const ProcessFacts& p);

// A label value escaped for that format: backslash, double quote and line
// feed as \\, \" and \n.
std::string EscapeLabel(std::string_view v);

}  // namespace kestrune::console
