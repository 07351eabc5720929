#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "common/log.h"
#include "common/result.h"
#include "common/timing.h"

namespace kestrune {
class Client;
}

namespace kestrune::console {

// A running local console. Its listener lives on a strand of its own, so
// that any task may stop it.
class LocalWeb {
 public:
  using Acceptor = boost::asio::ip::tcp::acceptor;
  LocalWeb(boost::asio::any_io_executor strand, std::shared_ptr<Acceptor> acc)
      : strand_(std::move(strand)), acc_(std::move(acc)) {}

  // Closes the listener and returns once its address is free again;
  // connections already taken are served to their end.
  boost::asio::awaitable<void> Stop();

 private:
  boost::asio::any_io_executor strand_;
  std::shared_ptr<Acceptor> acc_;  // used on strand_ only
};

// Starts the local console for `client` at the address and port of its
// settings and serves it on `io` until it is stopped; `log` takes the
// console's own events. Only the request header has a time limit
// (`headerLimit`). The listening failure's text when it cannot listen.
Result<std::shared_ptr<LocalWeb>> StartLocalWeb(std::shared_ptr<Client> client,
                                                std::shared_ptr<Logger> log,
                                                boost::asio::any_io_executor io,
                                                Timing::ms headerLimit = Timing{}.headerLimit);

}  // namespace kestrune::console
