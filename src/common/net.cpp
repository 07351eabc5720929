#include "common/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/hostport.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

void SetNoDelay(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
}

void SetKeepAlive(tcp::socket& s, const Timing& t) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const int fd = s.native_handle();
  int on = 1, count = t.keepCount;
  int idle = std::max<int>(1, duration_cast<seconds>(t.keepIdle).count());
  int interval = std::max<int>(1, duration_cast<seconds>(t.keepInterval).count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void SetUserTimeout(tcp::socket& s, const Timing& t) {
  unsigned ms = t.userTimeout.count();
  setsockopt(s.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

bool SplitDialAddress(const std::string& addr, std::string& host, std::string& port) {
  if (!SplitHostPort(addr, host, port)) return false;
  if (host.empty()) host = "127.0.0.1";
  if (port.empty()) port = "0";
  return true;
}

namespace {

asio::awaitable<std::optional<tcp::socket>> dialNoLimit(asio::any_io_executor ex, std::string host,
                                                        std::string port,
                                                        boost::system::error_code& ec) {
  tcp::socket sock(ex);
  // Numeric addresses skip the resolver, which runs on a thread of its own
  // and would cost two hand-offs on every forwarded connection.
  boost::system::error_code parseEc;
  auto ip = asio::ip::make_address(host, parseEc);
  unsigned long num = 0;
  auto [end, convEc] = std::from_chars(port.data(), port.data() + port.size(), num);
  if (!parseEc && convEc == std::errc() && end == port.data() + port.size() && num <= 65535) {
    co_await sock.async_connect(tcp::endpoint(ip, static_cast<unsigned short>(num)),
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return std::move(sock);
  }
  tcp::resolver resolver(ex);
  auto results =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_await asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return std::move(sock);
}

}  // namespace

asio::awaitable<Result<tcp::socket>> DialTCP(asio::any_io_executor ex, std::string addr,
                                             std::chrono::milliseconds limit) {
  std::string host, port;
  if (!SplitDialAddress(addr, host, port)) {
    co_return Failure{"dial tcp " + addr + ": missing port in address"};
  }
  boost::system::error_code ec, timerEc;
  asio::steady_timer timer(ex, limit);
  auto outcome = co_await (dialNoLimit(ex, host, port, ec) ||
                           timer.async_wait(asio::redirect_error(asio::use_awaitable, timerEc)));
  if (outcome.index() == 1) co_return Failure{"dial tcp " + addr + ": i/o timeout"};
  auto sock = std::move(std::get<0>(outcome));
  if (!sock) co_return Failure{"dial tcp " + addr + ": " + ec.message()};
  SetNoDelay(*sock);
  co_return std::move(*sock);
}

}  // namespace kestrune
