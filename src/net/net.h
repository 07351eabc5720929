#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "common/error.h"
#include "common/result.h"
#include "common/timing.h"

namespace kestrune {

// Splits a dial address "host:port"; an empty host means this machine. The
// failure's text when the port part is missing ("missing port in address")
// or cannot be dialled ("invalid port": empty, 0, above 65535, not a number
// or service name).
Error SplitDialAddress(const std::string& addr, std::string& host, std::string& port);

// Dials "host:port" over TCP within `limit` (name resolution included) and
// turns on TCP_NODELAY. A name is resolved on every call, and its addresses
// are raced (ConnectFirst, `attemptDelay` apart) in turns of family, IPv6
// first. The socket lives on `ex`; `peer`, when
// given, gets the address it connected to. A failure carries the platform's text, e.g. "dial tcp
// 127.0.0.1:1: Connection refused".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTCP(
    boost::asio::any_io_executor ex, std::string addr, std::chrono::milliseconds limit,
    std::chrono::milliseconds attemptDelay, boost::asio::ip::tcp::endpoint* peer = nullptr);

// What a dial to `addr` that ran out of time fails with.
std::string DialTimeoutText(const std::string& addr);

// Turns on TCP_NODELAY; failures are ignored.
void SetNoDelay(boost::asio::ip::tcp::socket& s);

// Keepalive probes as `t` says, so that a peer that vanished without closing
// (power loss, a dropped route, a half-open connection) makes an idle socket
// fail within about half a minute instead of holding it for ever. An idle
// peer that answers the probes is kept. Failures are ignored.
void SetKeepAlive(int fd, const Timing& t);

// How long sent data may stay unacknowledged (TCP_USER_TIMEOUT). The kernel
// also ends a connection whose peer keeps its receive window closed this
// long, even one that answers every window probe. Failures are ignored.
void SetUserTimeout(int fd, std::chrono::milliseconds limit);

// Raises the soft limit of open files to the hard limit.
void RaiseFileLimit();

}  // namespace kestrune
