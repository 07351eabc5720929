/*
 * Opens outgoing TCP connections as coroutines, with small helpers for socket and process
 * settings. DialTCP checks the address text, then races the connection attempt against a timer,
 * and whichever ends first cancels the other. A numeric address connects directly, while a name
 * goes through the resolver. Failures come back as text that starts with "dial tcp" and the
 * address.
 */
#include "common/net.h"

#include <sys/resource.h>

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

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

Error SplitDialAddress(const std::string& addr, std::string& host, std::string& port) {
  if (!SplitHostPort(addr, host, port)) return "missing port in address";
  // A port of nothing but zeros, "0" or "000", is refused too, as it names no port to connect to.
  if (!IsPortText(port) || port.find_first_not_of('0') == std::string::npos) return "invalid port";
  if (host.empty()) host = "127.0.0.1";
  return std::nullopt;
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
  // The whole port text must be consumed: "80a" stops at the "a" and falls through to the
  // resolver, as does a number above 65535.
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
  if (Error e = SplitDialAddress(addr, host, port)) {
    co_return Failure{"dial tcp " + addr + ": " + *e};
  }
  boost::system::error_code ec, timerEc;
  asio::steady_timer timer(ex, limit);
  // The operator waits for the first side to succeed, and an exception would not count as that.
  // Redirecting errors into ec makes a refused connection finish normally, so it is reported at
  // once instead of after the time limit. The losing side is cancelled and awaited before this
  // resumes, which keeps the references to ec and timerEc valid. Index 0 is the dial, index 1 the
  // timer.
  auto outcome = co_await (dialNoLimit(ex, host, port, ec) ||
                           timer.async_wait(asio::redirect_error(asio::use_awaitable, timerEc)));
  if (outcome.index() == 1) co_return Failure{"dial tcp " + addr + ": i/o timeout"};
  auto sock = std::move(std::get<0>(outcome));
  if (!sock) co_return Failure{"dial tcp " + addr + ": " + ec.message()};
  SetNoDelay(*sock);
  co_return std::move(*sock);
}

}  // namespace kestrune
