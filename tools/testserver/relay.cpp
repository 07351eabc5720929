/*
 * Relays bytes between two TCP sockets with one copy loop per direction, run concurrently. The
 * loops share both sockets, so closing them after a failure in one also ends the other's pending
 * read.
 */
#include "relay.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestrune::testserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> copyOneWay(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buf;
  boost::system::error_code ec;
  for (;;) {
    size_t n = co_await from.async_read_some(asio::buffer(buf),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Completes only once all n bytes are written or an error occurs, so buf is not refilled early
    // and a slow receiver holds back reading.
    co_await asio::async_write(to, asio::buffer(buf.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  if (ec == asio::error::eof) {
    to.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    // A reset or a failed write: nothing more can flow either way.
    from.close(ignored);
    to.close(ignored);
  }
}

}  // namespace

asio::awaitable<void> RelayTcp(tcp::socket a, tcp::socket b) {
  // Both loops use references into this coroutine's frame, so it waits for both before closing the
  // sockets.
  co_await (copyOneWay(a, b) && copyOneWay(b, a));
  boost::system::error_code ec;
  a.close(ec);
  b.close(ec);
}

}  // namespace kestrune::testserver
