#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace kestrune {

// Talks to systemd when it started the client as a Type=notify service; with
// NOTIFY_SOCKET unset both calls do nothing.

// Reports that start-up is done. When systemd watches the process
// (WatchdogSec=), also starts pinging it from a timer on `ex` every half
// interval, so that an I/O loop that stalls gets the service restarted.
void NotifyReady(boost::asio::any_io_executor ex);
// Reports that the client is stopping.
void NotifyStopping();
// Report that the configuration is being read again, and then that the
// client is ready again, whether it took the file or kept its settings.
// RELOADING=1 carries the monotonic clock's reading, as systemd 253 and later
// ask for.
void NotifyReloading();
void NotifyReloaded();

}  // namespace kestrune
