/*
 * Moves whole messages between a proxy handshake and its socket, turning error codes into failure
 * texts instead of exceptions.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/proxy_handshake.h"

namespace kestrune {

namespace asio = boost::asio;

std::string ProxyIoFailure(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset) return "代理关闭了连接";
  return ec.message();
}

// Taking bytes by value keeps the buffer alive in the coroutine while the write is suspended.
asio::awaitable<Error> ProxySend(asio::ip::tcp::socket& s, std::string bytes) {
  auto [ec, n] =
      co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ProxyIoFailure(ec);
  co_return std::nullopt;
}

// Completes when n bytes are in; if the proxy closes earlier, the partial data is dropped and the
// failure returned.
asio::awaitable<Result<std::string>> ProxyReceive(asio::ip::tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  auto [ec, got] =
      co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Failure{ProxyIoFailure(ec)};
  co_return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace kestrune
