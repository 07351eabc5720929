#include "net/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/strfmt.h"
#include "net/deadline.h"
#include "net/tls_socket.h"
#include "net/tls_verify.h"
#include "net/tls_wait.h"

namespace kestrune {

namespace asio = boost::asio;

namespace {

std::atomic<int64_t> fullCount{0}, resumedCount{0}, failedCount{0};

constexpr size_t kReadAhead = 64 * 1024;

// The groups offered, in OpenSSL's own order. A TLS 1.3 ClientHello carries a
// key share for the first one only, and a server takes that share when it
// allows the group: a system-wide setting that puts P-384 first makes every
// handshake, resumed ones included, pay for P-384 arithmetic, several times
// the CPU of the rest of a resumed handshake.
constexpr const char* kGroups = "X25519:P-256:X448:P-521:P-384";

std::string lastErrorText() {
  const unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return r ? r : "格式无效";
}

// The file must be there and readable; OpenSSL's own texts for a missing
// file say less.
std::string unreadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return std::strerror(errno);
  std::fclose(f);
  return "";
}

// Encrypted private keys would make OpenSSL ask on the terminal.
int noPassword(char*, int, int, void*) {
  return 0;
}

}  // namespace

struct TlsClient::Impl {
  ~Impl() {
    if (last) SSL_SESSION_free(last);
    SSL_CTX_free(ctx);
  }

  // A copy of the newest session the server gave, or null; `from` is the
  // session it copies. Each connection takes a copy of its own: OpenSSL
  // marks a TLS 1.3 session used once as spent, and connections that start
  // before the server's next ticket has come would all do full handshakes.
  SSL_SESSION* session(const SSL_SESSION*& from) {
    std::lock_guard lk(mu);
    from = last;
    return last ? SSL_SESSION_dup(last) : nullptr;
  }
  void keep(SSL_SESSION* s) {
    std::lock_guard lk(mu);
    if (last) SSL_SESSION_free(last);
    last = s;
  }
  void forget(const SSL_SESSION* s) {
    std::lock_guard lk(mu);
    if (last == s) {
      SSL_SESSION_free(last);
      last = nullptr;
    }
  }

  // Every session the server issues, on whichever connection: the newest is
  // offered next.
  static int onNewSession(SSL* ssl, SSL_SESSION* s) {
    static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))->keep(s);
    if (TlsVerdict* v = VerdictOf(ssl)) v->ticketSeen = true;
    return 1;
  }

  SSL_CTX* ctx = nullptr;
  std::string name;
  bool nameIsIP = false;
  std::vector<std::string> pins;
  bool ownCert = false;
  std::mutex mu;  // guards `last`; a leaf lock, held for a pointer swap
  SSL_SESSION* last = nullptr;
};

TlsCounts TlsHandshakeCounts() {
  return {fullCount.load(), resumedCount.load(), failedCount.load()};
}

bool TlsAvailable() {
  return true;
}

std::string TlsLibraryText() {
  return OpenSSL_version(OPENSSL_VERSION);
}

TlsClient::TlsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClient::~TlsClient() = default;

Result<std::shared_ptr<TlsClient>> TlsClient::Make(const TlsOptions& o) {
  auto impl = std::make_shared<Impl>();
  auto pins = ParsePins(o.pins);
  if (!pins) return Failure{pins.error()};
  impl->pins = std::move(*pins);
  impl->name = o.name;
  boost::system::error_code ec;
  asio::ip::make_address(o.name, ec);
  impl->nameIsIP = !ec;
  if (o.certFile.empty() != o.keyFile.empty()) {
    return Failure{"serverTLSCert 和 serverTLSKey 需同时设置"};
  }
  impl->ownCert = !o.certFile.empty();

  ERR_clear_error();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) return Failure{"无法初始化 TLS：" + lastErrorText()};
  SSL_CTX* ctx = impl->ctx;
  SSL_CTX_set_app_data(ctx, impl.get());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A library without one of them (a FIPS provider has no X25519) keeps the
  // system's list.
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) ERR_clear_error();
  // A server's end of stream without its closing alert is an end of stream,
  // as it is for the plain protocol; what it cut short is the tunnelled
  // protocol's to notice.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Bulk transfers: records are read as many at a time as the buffer holds,
  // not header and body in two system calls each. The buffers go back while
  // the connection waits (TlsSocket::readSome), not after every record:
  // giving them back after each one costs a fifth of a bulk transfer's CPU.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &Impl::onNewSession);
  SSL_CTX_set_default_passwd_cb(ctx, noPassword);
  InstallVerification(ctx, !impl->pins.empty());

  if (impl->pins.empty()) {
    if (o.caFile.empty()) {
      if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return Failure{"无法读取系统信任的根证书：" + lastErrorText()};
      }
    } else if (std::string why = unreadable(o.caFile); !why.empty()) {
      return Failure{Format("无法读取 serverTLSCA 文件 %s：%s", o.caFile, why)};
    } else if (SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr) != 1) {
      return Failure{Format("无法读取 serverTLSCA 文件 %s：%s", o.caFile, lastErrorText())};
    }
  }
  if (impl->ownCert) {
    if (std::string why = unreadable(o.certFile); !why.empty()) {
      return Failure{Format("无法读取 serverTLSCert 文件 %s：%s", o.certFile, why)};
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, o.certFile.c_str()) != 1) {
      return Failure{Format("无法读取 serverTLSCert 文件 %s：%s", o.certFile, lastErrorText())};
    }
    if (std::string why = unreadable(o.keyFile); !why.empty()) {
      return Failure{Format("无法读取 serverTLSKey 文件 %s：%s", o.keyFile, why)};
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
        return Failure{Format("无法读取 serverTLSKey 文件 %s：%s", o.keyFile, lastErrorText())};
      }
      ERR_clear_error();
      return Failure{"serverTLSKey 与 serverTLSCert 不匹配"};
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return Failure{"serverTLSKey 与 serverTLSCert 不匹配"};
    }
  }
  return std::shared_ptr<TlsClient>(new TlsClient(std::move(impl)));
}

namespace {

// What went wrong in a handshake step, read off the thread that ran it.
struct StepFailure {
  unsigned long err = 0;
  bool eof = false;
  std::string sysText;
};

StepFailure failureOf(SSL* ssl, int r) {
  const int e = SSL_get_error(ssl, r);
  StepFailure f;
  f.err = ERR_peek_error();
  f.eof = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0 && f.err == 0);
  if (e == SSL_ERROR_SYSCALL && errno != 0) f.sysText = std::strerror(errno);
  return f;
}

// Ends what waits on `sock`: a Deadline's work while the handshake's steps
// run (the socket outlives them).
void cancelWaits(asio::ip::tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.cancel(ignored);
}

// Runs SSL_connect to its end or until `limit` passes; the failure, if any.
asio::awaitable<std::optional<StepFailure>> runHandshake(asio::ip::tcp::socket& sock, SSL* ssl,
                                                         const Deadline& limit) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl);
    if (r == 1) co_return std::nullopt;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (limit.passed()) co_return StepFailure{};
      if (auto ec = co_await WaitForTls(sock, e)) co_return StepFailure{0, false, ec.message()};
      continue;
    }
    co_return failureOf(ssl, r);
  }
}

// Waits for the server's first word after the handshake: application data
// or a session ticket is its acceptance, an alert or a close its refusal.
asio::awaitable<std::optional<StepFailure>> awaitVerdict(asio::ip::tcp::socket& sock, SSL* ssl,
                                                         const TlsVerdict& v,
                                                         const Deadline& limit) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    char c;
    size_t n = 0;
    const int r = SSL_peek_ex(ssl, &c, 1, &n);
    if (r == 1) co_return std::nullopt;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (v.ticketSeen || limit.passed()) co_return std::nullopt;
      if (auto ec = co_await WaitForTls(sock, e)) co_return StepFailure{0, false, ec.message()};
      continue;
    }
    co_return failureOf(ssl, r);
  }
}

// Why the server refused the client after the handshake.
std::string refusalText(const TlsVerdict& v, const StepFailure& f) {
  if (std::string why = ClientCertFailureText(f.err, true, v.ownCert); !why.empty()) {
    return "TLS 握手失败：" + why;
  }
  if (f.eof) {
    return v.ownCert ? "TLS 握手失败：服务端在收到客户端证书后关闭了连接（它可能不接受这张证书）"
                     : "TLS 握手失败：服务端要求客户端证书（请设置 serverTLSCert 和 serverTLSKey）";
  }
  return HandshakeFailureText(v, "", f.err, false, f.sysText);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<TlsSocket>>> TlsClient::connect(
    asio::ip::tcp::socket sock, std::chrono::milliseconds limit,
    std::chrono::milliseconds verdictWait) {
  std::shared_ptr<Impl> impl = impl_;
  boost::system::error_code ec;
  sock.native_non_blocking(true, ec);
  SSL* ssl = SSL_new(impl->ctx);
  if (ec || !ssl || SSL_set_fd(ssl, sock.native_handle()) != 1) {
    if (ssl) SSL_free(ssl);
    ++failedCount;
    co_return Failure{"TLS 握手失败：" + (ec ? ec.message() : lastErrorText())};
  }
  TlsVerdict verdict;
  verdict.pins = impl->pins.empty() ? nullptr : &impl->pins;
  verdict.ownCert = impl->ownCert;
  AttachVerdict(ssl, &verdict);
  if (!impl->nameIsIP && !impl->name.empty()) SSL_set_tlsext_host_name(ssl, impl->name.c_str());
  if (impl->pins.empty()) {
    X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (impl->nameIsIP) {
      X509_VERIFY_PARAM_set1_ip_asc(p, impl->name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(p, impl->name.c_str(), 0);
    }
  }
  const SSL_SESSION* offered = nullptr;
  if (SSL_SESSION* copy = impl->session(offered)) {
    SSL_set_session(ssl, copy);
    SSL_SESSION_free(copy);
  }

  std::optional<StepFailure> failed;
  bool late = false;
  {
    Deadline deadline(sock.get_executor(), limit, [&sock] { cancelWaits(sock); });
    failed = co_await runHandshake(sock, ssl, deadline);
    late = deadline.passed();
  }
  std::string text;
  if (late) {
    // A server that does not speak TLS often waits for its own protocol's
    // first line, and says nothing.
    text = "TLS 握手超时：服务端没有应答（它可能不使用 TLS）";
  } else if (failed) {
    text = HandshakeFailureText(verdict, impl->name, failed->err, failed->eof, failed->sysText);
  } else if (verdict.certAsked && verdictWait.count() > 0 && SSL_version(ssl) == TLS1_3_VERSION) {
    // No word within the wait is no refusal: the server may give no
    // tickets. A refusal after it shows on the first read.
    Deadline wait(sock.get_executor(), verdictWait, [&sock] { cancelWaits(sock); });
    auto said = co_await awaitVerdict(sock, ssl, verdict, wait);
    if (said && !wait.passed()) text = refusalText(verdict, *said);
  }
  EndHandshakeWatch(ssl);
  AttachVerdict(ssl, nullptr);
  ERR_clear_error();
  if (!text.empty()) {
    // A session the server will not take again must not be offered again.
    if (offered) impl->forget(offered);
    SSL_free(ssl);
    ++failedCount;
    co_return Failure{std::move(text)};
  }

  if (SSL_session_reused(ssl)) {
    ++resumedCount;
  } else {
    ++fullCount;
  }
  co_return std::make_unique<TlsSocket>(std::move(sock), ssl, !impl->pins.empty(),
                                        verdict.certAsked, impl->ownCert, impl);
}

}  // namespace kestrune
