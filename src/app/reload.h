#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "client/client.h"
#include "common/log.h"
#include "common/timing.h"
#include "console/server.h"

namespace kestrune {

// What a reload needs besides the client: the console as start-up left it.
struct HangupReload {
  std::shared_ptr<Client> client;
  std::shared_ptr<Logger> log;
  Timing::ms headerLimit;
  bool console = false;                    // off with -no-web
  std::shared_ptr<console::LocalWeb> web;  // the running console; none when it could not listen
};

// From now on each SIGHUP makes the client read its configuration file
// again (Client::ReloadConfig), one after the other, on `io`; systemd hears
// RELOADING=1 before and READY=1 after. When the file was taken and the
// console's address changed, the console moves there; a console that
// could not listen is tried again.
void ReloadOnHangup(boost::asio::any_io_executor io, HangupReload r);

}  // namespace kestrune
