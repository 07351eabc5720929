#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "console/router.h"

namespace kestrune::console {

// Serves the requests of one connection, one after the other, until either
// side closes it. Runs on the socket's own strand.
boost::asio::awaitable<void> serveConn(std::shared_ptr<Console> con,
                                       boost::asio::ip::tcp::socket sock);

}  // namespace kestrune::console
