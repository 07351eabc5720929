#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "client/local_tunnel.h"
#include "common/error.h"
#include "common/timing.h"

namespace kestrune {

// What a forwarding task takes from the client when it starts; it works on
// these copies from then on, and the entry stays valid even if the table
// drops it meanwhile.
struct ForwardTarget {
  std::shared_ptr<LocalTunnel> entry;
  std::string name;
  std::string localAddr;  // as stored, blanks included
  std::string dataAddr;   // the server's data channel address
  std::string proxy;      // through which the data channel is dialled; empty: directly
};

std::string NoTunnelText(const std::string& name);

// The executor of one forwarded connection or UDP session: a strand over the
// io_context's own executor, which fits in place inside every copy of an
// any_io_executor (a strand over an any_io_executor does not, and each copy
// of it would be a heap block).
boost::asio::any_io_executor ForwardExecutor(const boost::asio::any_io_executor& io);

// Writes the connection identifier and a line feed, in one write.
boost::asio::awaitable<bool> WritePreamble(boost::asio::ip::tcp::socket& data,
                                           const std::string& connId);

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
