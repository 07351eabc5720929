#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace kestrune {

// Dials "host:port" over TCP within `limit` (name resolution included) and
// turns on TCP_NODELAY. The socket lives on `ex`. On failure returns nothing
// and sets `err` to the platform's text, e.g.
// "dial tcp 127.0.0.1:1: Connection refused".
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> DialTCP(
    boost::asio::any_io_executor ex, std::string addr, std::chrono::milliseconds limit,
    std::string& err);

// Turns on TCP_NODELAY; failures are ignored.
void SetNoDelay(boost::asio::ip::tcp::socket& s);

// Raises the soft limit of open files to the hard limit.
void RaiseFileLimit();

}  // namespace kestrune
