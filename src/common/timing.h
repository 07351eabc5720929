#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace kestrune {

// Every duration the client waits for, in one place. The defaults are the
// production values; tests make a client with shorter ones so that they do
// not sit through minutes of timers.
struct Timing {
  using ms = std::chrono::milliseconds;

  // Control session.
  ms controlDial{10000};      // dialing the server's control port
  ms authWait{15000};         // waiting for the answer to "auth"
  ms refusalPause{2000};      // after the server refused the credential
  ms notReadyPoll{1000};      // re-checking incomplete settings, 30 times a pass
  ms firstDelay{3000};        // reconnect delay after the first session
  ms delayStep{3000};         // added after every further session...
  ms delayGrowsBelow{20000};  // ...while the delay is below this
  ms heartbeat{5000};

  // Liveness of the control connection: TCP keepalive (whole seconds) and
  // how long sent data may stay unacknowledged.
  ms keepIdle{15000};
  ms keepInterval{5000};
  int keepCount = 3;
  ms userTimeout{45000};

  // Forwarding.
  ms localDial{8000};  // the local target
  ms dataDial{10000};  // the server's data port
  ms udpIdle{90000};   // a UDP session ends after this long without a datagram from the target

  // Console.
  ms headerLimit{10000};       // reading a request's header
  ms reconnectAfterSave{300};  // the answer leaves before the connection drops
  ms browserDelay{700};        // opening the browser after start-up

  // Stop: the last lines for standard output may wait this long for a
  // terminal that does not take them.
  ms stdoutFlush{300};

  bool operator==(const Timing&) const = default;
};

// A wait as the log shows it: "3s" for whole seconds, otherwise "250ms".
std::string DurationText(Timing::ms d);

// Reads the test-only override "name=duration,..." (durations as 250ms or
// 3s, keepCount as a number) over the defaults. Unknown names and bad values
// are errors.
Error ParseTiming(const std::string& text, Timing& out);

}  // namespace kestrune
