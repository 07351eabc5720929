#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrune::testserver {

class Server;

// Accepts admin connections: one command per line, one answer line each.
boost::asio::awaitable<void> AcceptAdmin(Server& s, boost::asio::ip::tcp::acceptor& acc);

}  // namespace kestrune::testserver
