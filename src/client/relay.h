#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace kestrune {

// Moves bytes from `from` to `to` until `from` reaches its end of stream or
// either side fails, and returns how many bytes were written to `to`.
//
// Small bursts are read into a per-thread scratch buffer and written straight
// on; once a read comes back full, the bytes go socket to pipe to socket with
// splice(2) and never enter user space. Waiting happens on the io_context
// (readiness of the non-blocking sockets), so an idle direction holds no
// buffer, no pipe and no thread. The caller keeps both sockets alive and runs
// both directions of a connection on one strand.
boost::asio::awaitable<int64_t> RelayOneWay(boost::asio::ip::tcp::socket& from,
                                            boost::asio::ip::tcp::socket& to);

}  // namespace kestrune
