#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrune::testserver {

class Server;

// Accepts control connections; the latest becomes the server's current one.
boost::asio::awaitable<void> AcceptControl(Server& s, boost::asio::ip::tcp::acceptor& acc);

}  // namespace kestrune::testserver
