/*
 * Forwards reads and writes to the TLS socket when one is held, and otherwise to the plain TCP
 * socket; errors come back as values in both plain paths because as_tuple keeps them from being
 * thrown.
 */
#include "net/server_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestrune {

namespace asio = boost::asio;

ServerStream::ServerStream(asio::ip::tcp::socket plain) : plain_(std::move(plain)) {}

// The plain socket stays unopened beside the TLS one.
ServerStream::ServerStream(std::unique_ptr<TlsSocket> tls)
    : plain_(tls->socket().get_executor()), tls_(std::move(tls)) {}

asio::awaitable<std::pair<boost::system::error_code, size_t>> ServerStream::readSome(
    asio::mutable_buffer b) {
  if (tls_) co_return co_await tls_->readSome(b);
  auto [ec, n] = co_await plain_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

asio::awaitable<boost::system::error_code> ServerStream::writeAll(asio::const_buffer b) {
  if (tls_) co_return co_await tls_->writeAll(b);
  // Unlike readSome, which may return after part of the buffer, async_write finishes only with
  // everything sent or an error.
  auto [ec, n] = co_await asio::async_write(plain_, b, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace kestrune
