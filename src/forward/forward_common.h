#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "forward/local_tunnel.h"
#include "net/server_stream.h"

namespace kestrune {

// The executor of one forwarded connection or UDP session: a strand over the
// io_context's own executor, which fits in place inside every copy of an
// any_io_executor (a strand over an any_io_executor does not, and each copy
// of it would be a heap block).
boost::asio::any_io_executor ForwardExecutor(const boost::asio::any_io_executor& io);

// Writes the connection identifier and a line feed, in one write.
boost::asio::awaitable<bool> WritePreamble(ServerStream& data, const std::string& connId);

// Counts a connection or UDP session in when it starts, and out when it ends.
void CountStart(LocalTunnel& t);
void CountEnd(LocalTunnel& t);

// Closes a socket; pending operations on it fail at once.
template <class Socket>
void CloseQuietly(Socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

}  // namespace kestrune
