#include "forward/tls_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "forward/forward_common.h"
#include "forward/window_watch.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One TLS record's worth of plain text.
constexpr size_t kRecord = 16 * 1024;

// The two ends of one relayed connection. `entry` is null for a bridge,
// whose other end counts for itself.
struct TlsPair {
  TlsPair(std::shared_ptr<LocalTunnel> e, tcp::socket l, std::unique_ptr<TlsSocket> d)
      : entry(std::move(e)), local(std::move(l)), data(std::move(d)) {}

  // A failure ends both directions: each one's pending wait fails.
  void cut() {
    boost::system::error_code ec;
    local.shutdown(tcp::socket::shutdown_both, ec);
    data->socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  // Called by each direction as it ends, with what it carried.
  void ended(std::atomic<int64_t>* counter, int64_t bytes) {
    if (entry) counter->fetch_add(bytes);
    if (++done < 2) return;
    window.unwatch();
    if (entry) CountEnd(*entry);
    boost::system::error_code ec;
    local.close(ec);
    data->socket().close(ec);
  }

  std::shared_ptr<LocalTunnel> entry;
  tcp::socket local;
  std::unique_ptr<TlsSocket> data;
  WindowWatch window;
  int done = 0;  // directions ended; touched on the strand only
};

asio::awaitable<void> fromServer(std::shared_ptr<TlsPair> p) {
  std::array<char, kRecord> buf;
  int64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await p->data->readSome(asio::buffer(buf));
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      p->local.shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
    if (ec) {
      p->cut();
      break;
    }
    auto [wec, m] = co_await asio::async_write(p->local, asio::buffer(buf.data(), n),
                                               asio::as_tuple(asio::use_awaitable));
    total += int64_t(m);
    if (wec) {
      p->cut();
      break;
    }
  }
  p->ended(p->entry ? &p->entry->inBytes : nullptr, total);
}

asio::awaitable<void> toServer(std::shared_ptr<TlsPair> p) {
  std::array<char, kRecord> buf;
  int64_t total = 0;
  for (;;) {
    auto [ec, n] =
        co_await p->local.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      co_await p->data->closeSend();
      // A UDP session closes its data channel outright once it ends: the
      // bridge does no less than the plain channel would.
      if (!p->entry) p->cut();
      break;
    }
    if (ec) {
      p->cut();
      break;
    }
    if (auto wec = co_await p->data->writeAll(asio::buffer(buf.data(), n))) {
      p->cut();
      break;
    }
    total += int64_t(n);
  }
  p->ended(p->entry ? &p->entry->outBytes : nullptr, total);
}

// Both directions as tasks on the connection's strand.
void start(std::shared_ptr<TlsPair> p) {
  const auto ex = p->data->socket().get_executor();
  asio::co_spawn(ex, fromServer(p), asio::detached);
  asio::co_spawn(ex, toServer(std::move(p)), asio::detached);
}

}  // namespace

void StartTlsRelay(std::shared_ptr<LocalTunnel> entry, tcp::socket local,
                   std::unique_ptr<TlsSocket> data) {
  auto p = std::make_shared<TlsPair>(std::move(entry), std::move(local), std::move(data));
  // Set-ups run on the connection's strand: the watch list is this thread's.
  p->window.watch({p->local.native_handle(), p->data->socket().native_handle()});
  start(std::move(p));
}

std::optional<tcp::socket> PlainSideOf(std::unique_ptr<TlsSocket> data) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::nullopt;
  }
  const auto ex = data->socket().get_executor();
  // The pair is not TCP; the stream operations used on it are the same.
  tcp::socket inner(ex), outer(ex);
  boost::system::error_code ec;
  inner.assign(tcp::v4(), fds[0], ec);
  if (!ec) outer.assign(tcp::v4(), fds[1], ec);
  if (ec) {
    if (!inner.is_open()) ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  auto p = std::make_shared<TlsPair>(nullptr, std::move(outer), std::move(data));
  p->window.watch({p->data->socket().native_handle()});
  start(std::move(p));
  return inner;
}

}  // namespace kestrune
