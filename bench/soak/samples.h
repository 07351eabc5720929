#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One reading of the client every 10 s.
struct Sample {
  int seconds = 0;  // since the load started
  int64_t rssKiB = 0;
  int fds = 0;
  int threads = 0;
  int64_t tcpRounds = 0;
};

// The verdict on a run: growth after the warm-up beyond the margins fails.
struct Verdict {
  bool ok = true;
  std::vector<std::string> findings;  // one line per figure checked
};

// RSS, descriptors and threads at the end of the run against the end of the
// warm-up (`warmup` seconds), each the highest reading of a 30 s window: the
// end may exceed the warm-up by at most 4 MiB + 5 % (RSS), 10 % + 8 (descriptors, which
// follow the churning connections) and 0 (threads). `quietBefore` and
// `quietAfter` are the descriptor counts with no load, before and after the
// run: they must match within 2.
Verdict Judge(const std::vector<Sample>& s, int warmup, int quietBefore, int quietAfter);

// The run as markdown (figures, verdict, the samples as a table).
std::string Markdown(const std::vector<Sample>& s, const Verdict& v, const std::string& header);
// RSS and descriptors over time as a small SVG chart.
std::string Svg(const std::vector<Sample>& s, int warmup);

}  // namespace bench
