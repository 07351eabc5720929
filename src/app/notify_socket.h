#pragma once

#include <chrono>
#include <string_view>

namespace kestrune {

// The service manager's notify protocol spoken directly, for builds without
// libsystemd: each state is one datagram to the AF_UNIX socket that
// NOTIFY_SOCKET names (a leading "@" names an abstract socket).

// Sends `state` ("READY=1", ...); false when there is no socket to send to
// or the send failed.
bool NotifySocketSend(std::string_view state);

// The watchdog interval the service manager asks for (WATCHDOG_USEC, when
// WATCHDOG_PID is unset or names this process); zero when there is none.
std::chrono::microseconds NotifyWatchdogInterval();

}  // namespace kestrune
