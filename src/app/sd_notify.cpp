#include "app/sd_notify.h"

#include <systemd/sd-daemon.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>

namespace kestrune {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> pingWatchdog(asio::any_io_executor ex, std::chrono::microseconds every) {
  asio::steady_timer timer(ex);
  for (;;) {
    sd_notify(0, "WATCHDOG=1");
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void NotifyReady(asio::any_io_executor ex) {
  sd_notify(0, "READY=1");
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    asio::co_spawn(ex, pingWatchdog(ex, std::chrono::microseconds(usec / 2)), asio::detached);
  }
}

void NotifyStopping() {
  sd_notify(0, "STOPPING=1");
}

void NotifyReloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                    static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", usec);
}

void NotifyReloaded() {
  sd_notify(0, "READY=1");
}

}  // namespace kestrune
