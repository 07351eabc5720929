#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <vector>

namespace kestrune {

// The order in which a dial tries the addresses of one name: IPv6 and IPv4
// take turns, IPv6 first, each family in the resolver's order.
std::vector<boost::asio::ip::tcp::endpoint> InterleaveFamilies(
    const std::vector<boost::asio::ip::tcp::endpoint>& eps);

// Connects one fresh socket to one numeric address. A handshake that is
// already over when connect() returns (as on loopback) is settled by asking
// connect() once more; otherwise the attempt is watched for writability and
// its outcome read with SO_ERROR, one call fewer than a connect operation,
// which polls the socket again before asking.
boost::asio::awaitable<void> ConnectEndpoint(boost::asio::ip::tcp::socket& sock,
                                             const boost::asio::ip::tcp::endpoint& to,
                                             boost::system::error_code& ec);

struct RaceOutcome {
  std::optional<boost::asio::ip::tcp::socket> sock;  // the winner, if any
  boost::asio::ip::tcp::endpoint peer;
  boost::system::error_code ec;  // when none connected: the last failure
  bool timedOut = false;         // the deadline passed first
};

// Connects to one of `eps`, tried in their order: an attempt starts `delay`
// after the one before it started, or at once when no attempt is left
// running. The first to connect wins and every other is closed; at the
// deadline every attempt still running is closed. The winner lives on `ex`.
boost::asio::awaitable<RaceOutcome> ConnectFirst(boost::asio::any_io_executor ex,
                                                 std::vector<boost::asio::ip::tcp::endpoint> eps,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::chrono::milliseconds delay);

}  // namespace kestrune
