#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrune::testserver {

class Server;

// Accepts data channels, reads each one's preamble line (bounded in time and
// size) and hands the channel to the pairing.
boost::asio::awaitable<void> AcceptData(Server& s, boost::asio::ip::tcp::acceptor& acc);

}  // namespace kestrune::testserver
