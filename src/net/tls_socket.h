#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/tls_client.h"

struct ssl_st;

namespace kestrune {

// A connection to the server after a successful handshake: OpenSSL works
// directly on the non-blocking socket, and waits for it on the reactor.
// One read and one write may be in flight at once, from one strand.
class TlsSocket {
 public:
  // Takes over `ssl`, connected on `sock`'s descriptor. `pinned`: the
  // server's key was checked against pins; `certAsked`: the server asked
  // for a client certificate; `ownCert`: the client gave one.
  TlsSocket(boost::asio::ip::tcp::socket sock, ssl_st* ssl, bool pinned, bool certAsked,
            bool ownCert)
      : sock_(std::move(sock)),
        ssl_(ssl),
        pinned_(pinned),
        certAsked_(certAsked),
        ownCert_(ownCert) {}
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  boost::asio::ip::tcp::socket& socket() { return sock_; }
  // Read off the connection when first asked: only the control
  // connection's are ever shown.
  const TlsFacts& facts();
  // A read or write failed at the TLS layer: the server refused something
  // after the handshake (under TLS 1.3, the client's certificate).
  bool failedInTls() const { return failedInTls_; }

  // Reads what there is, at least one byte. The server's end of stream,
  // with or without its closing alert, is asio::error::eof; a TLS failure
  // is an error whose message is in the user's words.
  boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> readSome(
      boost::asio::mutable_buffer b);
  // Writes all of `b`.
  boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer b);
  // Ends the sending side: the closing alert, then the TCP half-close. The
  // other direction goes on.
  boost::asio::awaitable<void> closeSend();

 private:
  // The failure of an OpenSSL call that returned `r`, read off the thread
  // that made it.
  boost::system::error_code failure(int r);

  boost::asio::ip::tcp::socket sock_;
  ssl_st* ssl_;
  std::optional<TlsFacts> facts_;
  bool pinned_, certAsked_, ownCert_;
  bool sendClosed_ = false;
  bool failedInTls_ = false;
};

}  // namespace kestrune
