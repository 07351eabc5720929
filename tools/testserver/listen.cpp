/*
 * Opens listening TCP sockets and bound UDP sockets for the server's ports. Both kinds go through
 * one template that opens and binds; TCP then adds the listen step. Failures come back as text in
 * err rather than as exceptions.
 */
#include "listen.h"

#include <boost/asio/steady_timer.hpp>

namespace kestrune::testserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Opens and binds `sock` (an acceptor or a datagram socket) on host:port.
template <class Socket>
bool openBound(Socket& sock, const std::string& host, int port, std::string& err) {
  boost::system::error_code ec;
  // Takes numeric addresses only: a name such as localhost sets ec, which skips the remaining
  // steps and is reported below with the host and port.
  auto addr = asio::ip::make_address(host, ec);
  typename Socket::endpoint_type ep(addr, static_cast<unsigned short>(port));
  if (!ec) sock.open(ep.protocol(), ec);
  // Must come before bind to have any effect on it.
  if (!ec) sock.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) sock.bind(ep, ec);
  if (ec) err = "bind " + host + ":" + std::to_string(port) + ": " + ec.message();
  return !ec;
}

}  // namespace

std::optional<tcp::acceptor> ListenTcp(asio::any_io_executor ex, const std::string& host, int port,
                                       std::string& err) {
  tcp::acceptor acc(ex);
  if (!openBound(acc, host, port, err)) return std::nullopt;
  boost::system::error_code ec;
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acc;
  err = "listen " + host + ":" + std::to_string(port) + ": " + ec.message();
  return std::nullopt;
}

std::optional<udp::socket> BindUdp(asio::any_io_executor ex, const std::string& host, int port,
                                   std::string& err) {
  udp::socket sock(ex);
  if (!openBound(sock, host, port, err)) return std::nullopt;
  return sock;
}

asio::awaitable<void> PauseBriefly(asio::any_io_executor ex) {
  asio::steady_timer pause(ex, std::chrono::milliseconds(50));
  boost::system::error_code ec;
  // ec keeps a cancelled wait from throwing into the caller's loop; its value does not matter
  // here.
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace kestrune::testserver
