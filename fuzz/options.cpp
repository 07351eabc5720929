// The command-line parser on arbitrary arguments (the input split at NUL
// bytes): it must always settle on one outcome, with a complaint exactly
// when it refuses the line.
#include "app/options.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += char(data[i]);
    }
  }
  ParsedOptions p = ParseOptions(args);
  bool bad = p.outcome == ParsedOptions::Outcome::Bad;
  if (bad == p.complaint.empty()) __builtin_trap();
  Config cfg;
  OverridesOf(p.opts).ApplyTo(cfg);
  return 0;
}
