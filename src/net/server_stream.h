#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <utility>

#include "net/tls_socket.h"

namespace kestrune {

// A connection to the server, plain or through TLS: the protocol reads and
// writes it the same way either way.
class ServerStream {
 public:
  explicit ServerStream(boost::asio::ip::tcp::socket plain);
  explicit ServerStream(std::unique_ptr<TlsSocket> tls);
  ServerStream(ServerStream&&) = default;
  ServerStream& operator=(ServerStream&&) = default;

  // The TCP connection underneath.
  boost::asio::ip::tcp::socket& socket() { return tls_ ? tls_->socket() : plain_; }
  // The TLS side; null for a plain connection.
  TlsSocket* tls() { return tls_.get(); }
  std::unique_ptr<TlsSocket> takeTls() { return std::move(tls_); }
  boost::asio::ip::tcp::socket takePlain() { return std::move(plain_); }

  boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> readSome(
      boost::asio::mutable_buffer b);
  boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer b);

 private:
  boost::asio::ip::tcp::socket plain_;
  std::unique_ptr<TlsSocket> tls_;
};

}  // namespace kestrune
