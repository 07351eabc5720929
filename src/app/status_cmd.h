#pragma once

#include <string>

#include "app/options.h"

namespace kestrune {

// What -status finds: the running client's status, asked from its console
// over loopback, in the console's words (or its answer as it is, with
// -json; nothing with -q), and the exit status: 0 when the client is
// online, 3 when it runs but is not online, 1 when no client answers.
// Nothing is created, written or locked.
struct StatusOutcome {
  std::string out;  // for standard output
  std::string err;  // for standard error: why there is no status
  int status = 0;
};
StatusOutcome ShowStatus(const Options& opts);

}  // namespace kestrune
