#pragma once

#include <string>

#include "tls_rows.h"
#include "workloads.h"

namespace bench {

// The section of TLS to the server, as text and as Markdown: the medians of
// the TLS client's column and of the stunnel column (either may be null),
// their ratio beside its target, met or not (never a failure of the run),
// the plain client's own figures of the same repetitions with the TLS
// client's ratio to them, and the handshakes the run counted. `inFlight` is
// how many connections the workloads kept in set-up at once.
struct TlsSection {
  std::string text, markdown;
};
TlsSection TlsReport(const Samples* tls, const Samples* stunnel, const Samples& plain,
                     const Resumption& handshakes, int inFlight);

}  // namespace bench
