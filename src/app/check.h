#pragma once

#include <string>

#include "app/options.h"

namespace kestrune {

// What -check finds in the configuration that start-up would load with these
// options, in the words start-up and the client would use, and the exit
// status: 0 when the client would start with it, 1 when it would not.
// Nothing is created or written: no data directory, template, log or lock.
struct CheckOutcome {
  std::string out;  // for standard output: each problem, or the all-clear
  std::string err;  // for standard error: what stops a start
  int status = 0;
};
CheckOutcome CheckConfiguration(const Options& opts);

}  // namespace kestrune
