/*
 * Tells the service manager about state changes through one of two back ends chosen at build time.
 * Both provide send and watchdogInterval, so the code after them is the same for either. Delivery
 * is best effort: the result of a send is dropped, and the client runs on.
 */
#include "app/sd_notify.h"

#if KESTRUNE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <string>

#include "app/notify_socket.h"

namespace kestrune {
namespace {

namespace asio = boost::asio;

// The packaged builds ask libsystemd; the static ones, which have none,
// speak the protocol themselves.
#if KESTRUNE_LIBSYSTEMD
void send(const std::string& state) {
  sd_notify(0, state.c_str());
}

std::chrono::microseconds watchdogInterval() {
  uint64_t usec = 0;
  // Zero means that no watchdog is wanted from this process and a negative value is a failure;
  // both become a zero interval, for which NotifyReady starts no pings.
  if (sd_watchdog_enabled(0, &usec) <= 0) return {};
  return std::chrono::microseconds(usec);
}
#else
void send(const std::string& state) {
  NotifySocketSend(state);
}

std::chrono::microseconds watchdogInterval() {
  return NotifyWatchdogInterval();
}
#endif

asio::awaitable<void> pingWatchdog(asio::any_io_executor ex, std::chrono::microseconds every) {
  asio::steady_timer timer(ex);
  for (;;) {
    send("WATCHDOG=1");
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void NotifyReady(asio::any_io_executor ex) {
  send("READY=1");
  if (const auto every = watchdogInterval(); every.count() > 0) {
    // Half the interval leaves room for a late ping: 30000000 microseconds asked for gives one
    // every 15 seconds.
    asio::co_spawn(ex, pingWatchdog(ex, every / 2), asio::detached);
  }
}

void NotifyStopping() {
  send("STOPPING=1");
}

void NotifyReloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds, with the rest cut off: 5 s and 2500 ns give 5000002.
  const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                    static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyReloaded() {
  send("READY=1");
}

}  // namespace kestrune
