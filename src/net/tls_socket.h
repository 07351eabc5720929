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

// What a step on a TLS connection that could not finish now waits for.
enum class TlsWait { None, Readable, Writable };

// One step of reading or writing, taken without waiting: `bytes` moved, or
// what to wait for before the same step is taken again, or the failure (the
// server's end of stream is asio::error::eof).
struct TlsStep {
  size_t bytes = 0;
  TlsWait wait = TlsWait::None;
  boost::system::error_code ec;
};

// A connection to the server after a successful handshake: OpenSSL works
// directly on the non-blocking socket, and waits for it on the reactor.
// One read and one write may be in flight at once, from one strand.
class TlsSocket {
 public:
  // Takes over `ssl`, connected on `sock`'s descriptor. `pinned`: the
  // server's key was checked against pins; `certAsked`: the server asked
  // for a client certificate; `ownCert`: the client gave one. `context` is
  // what OpenSSL's callbacks on the connection reach (the server may send a
  // session ticket at any time): it lives as long as the connection, even
  // past the session that made it.
  TlsSocket(boost::asio::ip::tcp::socket sock, ssl_st* ssl, bool pinned, bool certAsked,
            bool ownCert, std::shared_ptr<const void> context)
      : sock_(std::move(sock)),
        ssl_(ssl),
        context_(std::move(context)),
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
  // The same without waiting, for a caller that watches the descriptor
  // itself. readNow gives at most one record's bytes; writeNow, once it
  // had to wait, is taken again with the same bytes first.
  TlsStep readNow(void* p, size_t n);
  TlsStep writeNow(const void* p, size_t n);
  // The closing alert that ends the sending side; the caller half-closes
  // the TCP connection once it went, and the other direction goes on.
  TlsStep closeNow();
  // Hands back the record buffers while the connection waits to read;
  // OpenSSL keeps those that still hold bytes.
  void shrink();

 private:
  // The failure of an OpenSSL call that returned `r`, read off the thread
  // that made it.
  boost::system::error_code failure(int r);
  // What an OpenSSL read or write that returned `r` after moving `n` bytes
  // comes to.
  TlsStep step(int r, size_t n);

  boost::asio::ip::tcp::socket sock_;
  ssl_st* ssl_;
  std::shared_ptr<const void> context_;  // freed after `ssl_`
  std::optional<TlsFacts> facts_;
  bool pinned_, certAsked_, ownCert_;
  bool failedInTls_ = false;
};

}  // namespace kestrune
