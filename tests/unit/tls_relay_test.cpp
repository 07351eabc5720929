#include "forward/tls_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <string>
#include <thread>

#include "forward/forward_common.h"
#include "net/tls_cert.h"
#include "net/tls_client.h"
#include "relay_exchange.h"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::Exchange;
using test::HalfCloseThenTheOtherWay;
using test::OpenSockets;
using test::Pattern;
using test::SmallMessagesPassBothWays;
using test::WaitEnded;

// A self-signed certificate for the terminator, made in memory.
struct SelfSigned {
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("relay-test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// The server's side of the data channel: a TLS terminator on a thread of
// its own, passing what it decrypts to `plain` (the other end of which the
// test holds) and back, each end of stream as a half-close, as a real
// terminator in front of the server does.
void Terminate(SSL* ssl, int tls, int plain, const std::atomic<bool>& stop) {
  ::fcntl(tls, F_SETFL, ::fcntl(tls, F_GETFL) | O_NONBLOCK);
  std::string toPlain, toTls;
  bool tlsEnded = false, plainEnded = false, plainShut = false, tlsShut = false;
  char buf[64 * 1024];
  constexpr size_t kRoom = 1 << 20;
  while (!stop && !(plainShut && tlsShut)) {
    bool moved = false;
    while (!tlsEnded && toPlain.size() < kRoom) {
      size_t n = 0;
      const int r = SSL_read_ex(ssl, buf, sizeof buf, &n);
      if (r == 1) {
        toPlain.append(buf, n);
        moved = true;
        continue;
      }
      const int e = SSL_get_error(ssl, r);
      tlsEnded = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
      break;
    }
    if (!toPlain.empty()) {
      const ssize_t m = ::send(plain, toPlain.data(), toPlain.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (m > 0) {
        toPlain.erase(0, size_t(m));
        moved = true;
      }
    }
    if (tlsEnded && toPlain.empty() && !plainShut) {
      ::shutdown(plain, SHUT_WR);
      plainShut = true;
    }
    if (!plainEnded && toTls.size() < kRoom) {
      const ssize_t m = ::recv(plain, buf, sizeof buf, MSG_DONTWAIT);
      if (m > 0) {
        toTls.append(buf, size_t(m));
        moved = true;
      } else if (m == 0 || errno != EAGAIN) {
        plainEnded = true;
      }
    }
    while (!toTls.empty()) {
      size_t n = 0;
      const int r = SSL_write_ex(ssl, toTls.data(), toTls.size(), &n);
      if (r == 1) {
        toTls.erase(0, n);
        moved = true;
        continue;
      }
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) toTls.clear();
      break;
    }
    if (plainEnded && toTls.empty() && !tlsShut) {
      SSL_shutdown(ssl);
      ::shutdown(tls, SHUT_WR);
      tlsShut = true;
    }
    if (!moved) {
      pollfd p[2] = {
          {tls, short((tlsEnded ? 0 : POLLIN) | (toTls.empty() ? 0 : POLLOUT)), 0},
          {plain, short((plainEnded ? 0 : POLLIN) | (toPlain.empty() ? 0 : POLLOUT)), 0}};
      ::poll(p, 2, 20);
    }
  }
}

// A TLS relay on its own I/O thread: the test plays the server on `pub`
// (behind the terminator) and the local target on `target`. As a bridge,
// the relay's local side is `plainSide`, the socket a UDP session would run
// its framing on.
struct TlsRelayRun {
  enum Kind { Relay, Bridge };

  explicit TlsRelayRun(Kind kind = Relay) {
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket local(io), data(io), served(io);
    if (kind == Relay) {
      local.connect(acc.local_endpoint());
      acc.accept(target);
    }
    data.connect(acc.local_endpoint());
    acc.accept(served);
    serverFd = served.release();
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pub.assign(tcp::v4(), pair[0]);
    plainFd = pair[1];

    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert.cert);
    SSL_CTX_use_PrivateKey(ctx, cert.key);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, serverFd);
    terminator = std::thread([this] {
      if (SSL_accept(ssl) == 1) Terminate(ssl, serverFd, plainFd, stop);
      ::close(plainFd);
    });

    entry = std::make_shared<LocalTunnel>();
    if (kind == Relay) CountStart(*entry);
    auto client = TlsClient::Make({.name = "relay-test", .pins = PinOf(cert.cert)});
    EXPECT_TRUE(client) << client.error();
    std::promise<bool> started;
    asio::co_spawn(
        io,
        [&, kind, c = *client, l = std::move(local),
         d = std::move(data)]() mutable -> asio::awaitable<void> {
          auto tls = co_await c->connect(std::move(d), std::chrono::seconds(5));
          if (!tls) {
            ADD_FAILURE() << tls.error();
          } else if (kind == Relay) {
            StartTlsRelay(entry, std::move(l), std::move(*tls));
          } else {
            plainSide = PlainSideOf(std::move(*tls));
          }
          started.set_value(bool(tls));
        },
        asio::detached);
    thread = std::thread([this] { io.run(); });
    EXPECT_TRUE(started.get_future().get());
  }

  ~TlsRelayRun() {
    stopServer();
    io.stop();
    thread.join();
    if (serverFd >= 0) ::close(serverFd);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  void stopServer() {
    stop = true;
    if (terminator.joinable()) terminator.join();
  }

  // The server's side goes away with a reset, as a terminator that crashed.
  void resetServer() {
    stopServer();
    const linger hard{1, 0};
    ::setsockopt(serverFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(serverFd);
    serverFd = -1;
  }

  SelfSigned cert;
  asio::io_context io;
  tcp::socket target{io}, pub{io};
  std::optional<tcp::socket> plainSide;
  std::shared_ptr<LocalTunnel> entry;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int serverFd = -1, plainFd = -1;
  std::atomic<bool> stop{false};
  std::thread thread, terminator;
};

// Every byte arrives and is counted, each way at once, and each end of
// stream is passed on: toward the server as its closing alert.
TEST(TlsRelay, CarriesBulkBothWaysAndPassesEachEnd) {
  TlsRelayRun run;
  const auto in = Pattern(8 << 20, 1), out = Pattern(3 << 20, 2);
  Exchange(run.pub, run.target, in, out);
  WaitEnded(*run.entry);
  EXPECT_EQ(run.entry->inBytes.load(), int64_t(in.size()));
  EXPECT_EQ(run.entry->outBytes.load(), int64_t(out.size()));
  EXPECT_EQ(run.entry->activeConns.load(), 0);
}

// A direction's bytes count once it ends; the other goes on meanwhile.
TEST(TlsRelay, HalfCloseKeepsTheOtherDirection) {
  TlsRelayRun run;
  HalfCloseThenTheOtherWay(run.pub, run.target, *run.entry);
}

// A destination that reads nothing for a while makes its direction hold
// bytes (records already decrypted, or plain text OpenSSL has not taken);
// once it drains, everything arrives, and a single byte each way still wakes
// the relay afterwards.
TEST(TlsRelay, SmallMessagesPassAfterADestinationStalled) {
  for (bool towardLocal : {true, false}) {
    SCOPED_TRACE(towardLocal ? "server to local" : "local to server");
    TlsRelayRun run;
    tcp::socket& from = towardLocal ? run.pub : run.target;
    tcp::socket& to = towardLocal ? run.target : run.pub;
    const auto bulk = Pattern(32 << 20, 4);
    auto send = std::async(std::launch::async, [&] { asio::write(from, asio::buffer(bulk)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<char> got(bulk.size());
    asio::read(to, asio::buffer(got));
    send.get();
    EXPECT_TRUE(got == bulk);
    SmallMessagesPassBothWays(run.pub, run.target);
  }
}

// The server's side reset in the middle: the relay ends once, counted out,
// with both of its sockets closed, and the target sees the end.
TEST(TlsRelay, ServerResetEndsBothDirections) {
  TlsRelayRun run;
  const auto some = Pattern(100000, 5);
  asio::write(run.pub, asio::buffer(some));
  std::vector<char> got(some.size());
  asio::read(run.target, asio::buffer(got));
  // The relay's two descriptors, and the terminator's two that go now.
  const int after = OpenSockets() - 4;
  run.resetServer();
  char c;
  boost::system::error_code ec;
  EXPECT_EQ(run.target.read_some(asio::buffer(&c, 1), ec), 0u);
  WaitEnded(*run.entry);
  EXPECT_EQ(run.entry->activeConns.load(), 0);
  EXPECT_EQ(run.entry->inBytes.load(), int64_t(some.size()));
  for (int i = 0; i < 200 && OpenSockets() > after; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(OpenSockets(), after);
}

// A UDP session's plain side: bytes pass both ways, and once its side ends
// the data channel is closed outright.
TEST(TlsRelay, BridgeCarriesBothWaysAndClosesWithItsSide) {
  TlsRelayRun run(TlsRelayRun::Bridge);
  ASSERT_TRUE(run.plainSide);
  tcp::socket& side = *run.plainSide;
  const auto up = Pattern(200000, 6), down = Pattern(1 << 20, 7);
  auto sendUp = std::async(std::launch::async, [&] { asio::write(side, asio::buffer(up)); });
  std::vector<char> gotUp(up.size());
  asio::read(run.pub, asio::buffer(gotUp));
  sendUp.get();
  EXPECT_TRUE(gotUp == up);
  auto sendDown = std::async(std::launch::async, [&] { asio::write(run.pub, asio::buffer(down)); });
  std::vector<char> gotDown(down.size());
  asio::read(side, asio::buffer(gotDown));
  sendDown.get();
  EXPECT_TRUE(gotDown == down);
  side.shutdown(tcp::socket::shutdown_send);
  char c;
  boost::system::error_code ec;
  EXPECT_EQ(run.pub.read_some(asio::buffer(&c, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(side.read_some(asio::buffer(&c, 1), ec), 0u);
}

}  // namespace
}  // namespace kestrune
