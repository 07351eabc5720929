/*
 * Runs one coroutine that waits for SIGHUP, has the client reload its configuration and replaces
 * the console when needed. The coroutine owns its HangupReload value, so the web pointer in it
 * follows the current console from one reload to the next.
 */
#include "app/reload.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "app/console_start.h"
#include "app/sd_notify.h"

namespace kestrune {
namespace {

namespace asio = boost::asio;

bool sameConsole(const ConnectionSettings& a, const ConnectionSettings& b) {
  return a.localWebBind == b.localWebBind && a.localWebPort == b.localWebPort;
}

asio::awaitable<void> serveHangups(std::shared_ptr<asio::signal_set> sigs, asio::any_io_executor io,
                                   HangupReload r) {
  for (;;) {
    auto [ec, sig] = co_await sigs->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    NotifyReloading();
    const ConnectionSettings before = r.client->Settings();
    const bool taken = co_await r.client->ReloadConfig();
    if (taken && r.console && (!r.web || !sameConsole(before, r.client->Settings()))) {
      if (r.web) co_await r.web->Stop();
      r.web = StartConsole(r.client, r.log, io, r.headerLimit);
    }
    NotifyReloaded();
  }
}

}  // namespace

// The signal is taken over here, before this returns: from now on a SIGHUP
// waits for the loop instead of ending the process.
void ReloadOnHangup(asio::any_io_executor io, HangupReload r) {
  auto sigs = std::make_shared<asio::signal_set>(io, SIGHUP);
  asio::co_spawn(io, serveHangups(sigs, io, std::move(r)), asio::detached);
}

}  // namespace kestrune
