#pragma once

#include <string>

namespace kestrune {

struct ForwardTarget;

// Why a newConn could not be served: the text the server gets in its
// connResult, and the line for the log. Some failures are told to the
// server only (no line), and the preamble's failure to nobody (no text
// either).
struct SetupFailure {
  std::string report;    // the connResult's error; empty: no answer
  std::string line;      // empty: nothing logged
  bool warning = false;  // the line's level: WARN, otherwise ERROR
};

SetupFailure NoTunnel(const std::string& name);
SetupFailure LocalDialFailed(const ForwardTarget& t, const std::string& target,
                             const std::string& err);
SetupFailure RefusedAsConsole(const ForwardTarget& t, const std::string& target, bool logIt);
SetupFailure UDPTargetInvalid(const std::string& err);
SetupFailure UDPTargetFailed(const ForwardTarget& t, const std::string& err);
SetupFailure DataChannelFailed(const ForwardTarget& t, const std::string& err, bool udp);

}  // namespace kestrune
