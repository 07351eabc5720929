#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "common/log.h"
#include "common/timing.h"
#include "console/server.h"

namespace kestrune {

// Starts the local console at the address of the client's settings. When it
// cannot listen, the log says so at WARN and there is no console; the
// tunnels work on without it.
std::shared_ptr<console::LocalWeb> StartConsole(std::shared_ptr<Client> client,
                                                std::shared_ptr<Logger> log,
                                                boost::asio::any_io_executor io,
                                                Timing::ms headerLimit);

}  // namespace kestrune
