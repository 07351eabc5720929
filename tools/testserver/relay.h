#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrune::testserver {

// Copies bytes both ways between a and b until both directions have ended;
// the end of one direction is passed on as a half-close, a failure closes
// both.
boost::asio::awaitable<void> RelayTcp(boost::asio::ip::tcp::socket a,
                                      boost::asio::ip::tcp::socket b);

}  // namespace kestrune::testserver
