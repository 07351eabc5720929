#include "client/control_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestrune {

namespace asio = boost::asio;

namespace {

// After authentication the control connection is read without a deadline.
// Keepalive probes and a user timeout make a server that vanished without
// closing (power loss, dropped route) fail the pending read within about a
// minute instead of the kernel's default of many minutes.
void setLivenessProbes(int fd, const Timing& t) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  int on = 1, count = t.keepCount;
  int idle = std::max<int>(1, duration_cast<seconds>(t.keepIdle).count());
  int interval = std::max<int>(1, duration_cast<seconds>(t.keepInterval).count());
  unsigned userTimeoutMs = t.userTimeout.count();
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

}  // namespace

struct ControlConn::Impl {
  explicit Impl(asio::ip::tcp::socket s)
      : sock(std::move(s)), fd(sock.native_handle()), turn(sock.get_executor(), 1) {}

  // Runs on the socket's strand. The channel of capacity one is a FIFO
  // semaphore: a send takes the single slot, the receive after the write
  // hands it to the next waiting writer.
  asio::awaitable<Error> write(std::string line) {
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await turn.async_send(boost::system::error_code{}, token);
    Error out = failed;
    if (!out) {
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(line), token);
      if (ec) failed = out = ec.message();
    }
    turn.try_receive([](boost::system::error_code) {});
    co_return out;
  }

  asio::ip::tcp::socket sock;
  const int fd;
  asio::experimental::channel<void(boost::system::error_code)> turn;
  Error failed;  // the first write failure; touched only on the strand
};

ControlConn::ControlConn(asio::ip::tcp::socket sock, const Timing& timing)
    : impl_(std::make_unique<Impl>(std::move(sock))) {
  setLivenessProbes(impl_->fd, timing);
}

// The descriptor is released only here, once nobody holds the connection any
// more, so shutdown() from another thread never hits a reused descriptor.
ControlConn::~ControlConn() = default;

asio::ip::tcp::socket& ControlConn::socket() {
  return impl_->sock;
}

asio::awaitable<Error> ControlConn::writeLine(std::string line) {
  co_return co_await asio::co_spawn(impl_->sock.get_executor(), impl_->write(std::move(line)),
                                    asio::use_awaitable);
}

void ControlConn::shutdown() {
  ::shutdown(impl_->fd, SHUT_RDWR);
}

}  // namespace kestrune
