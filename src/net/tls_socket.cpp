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

TlsStep TlsSocket::step(int r, size_t n) {
  if (r == 1) return {n, TlsWait::None, {}};
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return {0, TlsWait::Readable, {}};
  if (e == SSL_ERROR_WANT_WRITE) return {0, TlsWait::Writable, {}};
  TlsStep s{0, TlsWait::None, failure(r)};
  ERR_clear_error();
  return s;
}

TlsStep TlsSocket::readNow(void* p, size_t n) {
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  const int r = SSL_read_ex(ssl_, p, n, &got);
  return step(r, got);
}

TlsStep TlsSocket::writeNow(const void* p, size_t n) {
  ERR_clear_error();
  errno = 0;
  size_t sent = 0;
  const int r = SSL_write_ex(ssl_, p, n, &sent);
  return step(r, sent);
}

TlsStep TlsSocket::closeNow() {
  ERR_clear_error();
  const int r = SSL_shutdown(ssl_);
  // 0: the alert went out and the server's has not come yet, which the
  // reading side will see. A failure leaves nothing more to send.
  if (r >= 0) return {};
  const int e = SSL_get_error(ssl_, r);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return {0, TlsWait::Writable, {}};
  return {};
}

void TlsSocket::shrink() {
  SSL_free_buffers(ssl_);
}

namespace {

asio::awaitable<boost::system::error_code> waitFor(asio::ip::tcp::socket& sock, TlsWait w) {
  return WaitForTls(sock, w == TlsWait::Readable ? SSL_ERROR_WANT_READ : SSL_ERROR_WANT_WRITE);
}

}  // namespace

asio::awaitable<std::pair<boost::system::error_code, size_t>> TlsSocket::readSome(
    asio::mutable_buffer b) {
  for (;;) {
    const TlsStep s = readNow(b.data(), b.size());
    if (s.wait == TlsWait::None) co_return std::pair{s.ec, s.bytes};
    // A connection that waits for the server holds no record buffers.
    // Freed here rather than after every record: a bulk transfer keeps its
    // buffers while it flows.
    if (s.wait == TlsWait::Readable) shrink();
    if (auto ec = co_await waitFor(sock_, s.wait)) co_return std::pair{ec, size_t(0)};
  }
}

asio::awaitable<boost::system::error_code> TlsSocket::writeAll(asio::const_buffer b) {
  const char* p = static_cast<const char*>(b.data());
  size_t left = b.size();
  while (left > 0) {
    const TlsStep s = writeNow(p, left);
    if (s.ec) co_return s.ec;
    if (s.wait != TlsWait::None) {
      if (auto ec = co_await waitFor(sock_, s.wait)) co_return ec;
      continue;
    }
    p += s.bytes;
    left -= s.bytes;
  }
  co_return boost::system::error_code{};
}

}  // namespace kestrune
