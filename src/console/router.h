#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/log.h"
#include "common/timing.h"
#include "console/guard.h"
#include "console/http.h"

namespace kestrune {
class Client;
}

namespace kestrune::console {

// What every connection of one console shares.
struct Console {
  std::shared_ptr<Client> client;
  boost::asio::any_io_executor io;  // where connections get their strands
  std::shared_ptr<Logger> log;
  BrowserGuard guard;
  // Only the header has a time limit: a client that stalls before finishing
  // its request is dropped; bodies and answers may take as long as they take.
  Timing::ms headerLimit;
};

// Answers one request: exact path match (query excluded), every other path
// to the page.
boost::asio::awaitable<Response> route(Console& con, const Request& req);

}  // namespace kestrune::console
