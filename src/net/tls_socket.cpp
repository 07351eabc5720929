#include "net/tls_socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "net/tls_cert.h"
#include "net/tls_verify.h"
#include "net/tls_wait.h"

namespace kestrune {

namespace asio = boost::asio;

namespace {

// OpenSSL's failures as error codes whose text is the user's: a client
// certificate the server refused is told as such, the rest in OpenSSL's
// words. Which of the two categories a socket uses says whether it gave a
// certificate.
class TlsCategory : public boost::system::error_category {
 public:
  TlsCategory(bool certAsked, bool ownCert) : certAsked_(certAsked), ownCert_(ownCert) {}
  const char* name() const noexcept override { return "tls"; }
  std::string message(int ev) const override {
    const auto err = static_cast<unsigned long>(static_cast<unsigned>(ev));
    if (std::string t = ClientCertFailureText(err, certAsked_, ownCert_); !t.empty()) return t;
    const char* r = ERR_reason_error_string(err);
    return std::string("TLS 错误：") + (r ? r : "未知");
  }

 private:
  bool certAsked_, ownCert_;
};

const boost::system::error_category& categoryFor(bool certAsked, bool ownCert) {
  static const TlsCategory kinds[2][2] = {{{false, false}, {false, true}},
                                          {{true, false}, {true, true}}};
  return kinds[certAsked][ownCert];
}

}  // namespace

asio::awaitable<boost::system::error_code> WaitForTls(asio::ip::tcp::socket& sock, int sslError) {
  const auto what = sslError == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read
                                                    : asio::socket_base::wait_write;
  auto [ec] = co_await sock.async_wait(what, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

const TlsFacts& TlsSocket::facts() {
  if (facts_) return *facts_;
  TlsFacts& f = facts_.emplace();
  f.version = SSL_get_version(ssl_);
  f.cipher = SSL_get_cipher_name(ssl_);
  X509* peer = SSL_get0_peer_certificate(ssl_);
  const CertText cert = DescribeCert(peer);
  f.subject = cert.subject;
  f.issuer = cert.issuer;
  f.expires = cert.notAfter;
  f.pin = PinOf(peer);
  // Pinned, the key passed only by matching one of the pins (a resumed
  // session was made by a handshake that passed the same way).
  if (pinned_) f.matchedPin = f.pin;
  return f;
}

TlsSocket::~TlsSocket() {
  SSL_free(ssl_);
}

boost::system::error_code TlsSocket::failure(int r) {
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long err = ERR_peek_error();
  if (e == SSL_ERROR_SYSCALL && err == 0) {
    return errno ? boost::system::error_code(errno, boost::system::system_category())
                 : boost::system::error_code(asio::error::eof);
  }
  failedInTls_ = true;
  return {static_cast<int>(err), categoryFor(certAsked_, ownCert_)};
}

asio::awaitable<std::pair<boost::system::error_code, size_t>> TlsSocket::readSome(
    asio::mutable_buffer b) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    const int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
    if (r == 1) co_return std::pair{boost::system::error_code{}, n};
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // A connection that waits for the server holds no record buffers
      // (OpenSSL keeps them while a write still has bytes in them). Freed
      // here rather than after every record: a bulk transfer keeps its
      // buffers while it flows.
      if (e == SSL_ERROR_WANT_READ) SSL_free_buffers(ssl_);
      if (auto ec = co_await WaitForTls(sock_, e)) co_return std::pair{ec, size_t(0)};
      continue;
    }
    const auto ec = failure(r);
    ERR_clear_error();
    co_return std::pair{ec, size_t(0)};
  }
}

asio::awaitable<boost::system::error_code> TlsSocket::writeAll(asio::const_buffer b) {
  const char* p = static_cast<const char*>(b.data());
  size_t left = b.size();
  while (left > 0) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    const int r = SSL_write_ex(ssl_, p, left, &n);
    if (r == 1) {
      p += n;
      left -= n;
      continue;
    }
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto ec = co_await WaitForTls(sock_, e)) co_return ec;
      continue;
    }
    const auto ec = failure(r);
    ERR_clear_error();
    co_return ec;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<void> TlsSocket::closeSend() {
  if (sendClosed_) co_return;
  sendClosed_ = true;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_shutdown(ssl_);
    // 0: the alert went out and the server's has not come yet, which the
    // reading side will see.
    if (r >= 0) break;
    const int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) break;
    if (co_await WaitForTls(sock_, SSL_ERROR_WANT_WRITE)) break;
  }
  ERR_clear_error();
  boost::system::error_code ec;
  sock_.shutdown(asio::socket_base::shutdown_send, ec);
}

}  // namespace kestrune
