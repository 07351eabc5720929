#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "common/error.h"
#include "common/log.h"
#include "common/timing.h"

namespace kestrune {
class Client;
}

namespace kestrune::console {

// Starts the local console for `client` at the address and port of its
// settings and serves it on `io` until the process ends; `log` takes the
// console's own events. Only the request header has a time limit
// (`headerLimit`). The listening failure's text when it cannot listen.
Error StartLocalWeb(std::shared_ptr<Client> client, std::shared_ptr<Logger> log,
                    boost::asio::any_io_executor io, Timing::ms headerLimit = Timing{}.headerLimit);

}  // namespace kestrune::console
