#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/result.h"
#include "net/proxy_url.h"

namespace kestrune {

// The handshakes that ask a proxy, over a socket connected to it, for a
// tunnel to host:port. On success the socket carries the tunnel and not one
// byte of it has been read; otherwise the reason in words, with the proxy's
// status line or reply code. Neither has a time limit of its own: the
// caller cancels it.
boost::asio::awaitable<Error> HttpConnect(boost::asio::ip::tcp::socket& s, const ProxyURL& p,
                                          const std::string& host, uint16_t port);
// The host goes to the proxy as it is written: an address as an address, a
// name as a name, which the proxy resolves.
boost::asio::awaitable<Error> Socks5Connect(boost::asio::ip::tcp::socket& s, const ProxyURL& p,
                                            const std::string& host, uint16_t port);

// Shared by both: writes all of `bytes`; reads exactly `n` bytes. The
// failure in words: the proxy closed the connection, or the platform's text.
boost::asio::awaitable<Error> ProxySend(boost::asio::ip::tcp::socket& s, std::string bytes);
boost::asio::awaitable<Result<std::string>> ProxyReceive(boost::asio::ip::tcp::socket& s, size_t n);
std::string ProxyIoFailure(const boost::system::error_code& ec);

}  // namespace kestrune
