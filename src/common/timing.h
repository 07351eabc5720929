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
  // How often memory freed after a burst is handed back to the system.
  ms memoryTrim{5000};

  // Liveness of every connection to the server and of local connections:
  // TCP keepalive (whole seconds) probes a connection that carries nothing.
  ms keepIdle{15000};
  ms keepInterval{5000};
  int keepCount = 3;
  // How long the control connection's sent data may stay unacknowledged.
  // The heartbeat keeps data in flight, so this ends a session whose path
  // died or whose server stopped reading, also with a server that does not
  // answer heartbeats; long enough that a segment must be lost seven times
  // in a row before a lossy path counts as dead.
  ms userTimeout{25000};
  // A server that has answered a heartbeat in this session and then says
  // nothing for this long is gone, even while something on the way (a proxy
  // in front of a dead server) still acknowledges what the client sends.
  // Four heartbeat periods: one lost heartbeat or answer is repaired by a
  // retransmission well within it.
  ms serverSilence{20000};

  // Dialing a name with several addresses (Happy Eyeballs): how long one
  // connection attempt has the field to itself before the next address is
  // tried beside it. Long enough for a working path to answer, short enough
  // that a dead one (a family without a route, a blackholed address) costs
  // a fraction of a second instead of the whole dial.
  ms attemptDelay{250};

  // A TLS handshake with the server, after the connection is made (control
  // connection and data channels alike).
  ms tlsHandshake{10000};
  // After a TLS 1.3 handshake in which the server asked for the client's
  // certificate: how long the control connection waits for the server's
  // verdict on it (a session ticket or a refusal, one round trip away)
  // before it goes on without one.
  ms tlsCertVerdict{3000};

  // Forwarding.
  ms localDial{8000};  // the local target
  ms dataDial{10000};  // the server's data port
  ms udpIdle{90000};   // a UDP session ends after this long without a datagram from the target
  // How long a forwarded connection's sent data may stay unacknowledged (on
  // the data channel and on the local connection): a peer that vanished in
  // the middle of a transfer frees the connection within this, not after
  // the kernel's quarter of an hour of retransmissions. With keepalive, an
  // idle connection to a vanished peer ends this long after the last packet
  // it received.
  ms forwardTimeout{20000};
  // How often forwarded sockets are checked for a peer that keeps its
  // window closed while it answers probes, which the timeout above must
  // not cut (forward/window_watch.h); well below forwardTimeout.
  ms windowCheck{5000};
  // Set-ups in flight per tunnel. A set-up holds two sockets, its dial's
  // timer and its task for as long as the target takes to answer (up to
  // localDial); this many at once keep a burst's cost bounded and still use
  // many dials in parallel. Those beyond wait their turn.
  int setupLimit = 256;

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
// 3s, keepCount and setupLimit as numbers) over the defaults. Unknown names and bad values
// are errors.
Error ParseTiming(const std::string& text, Timing& out);

}  // namespace kestrune
