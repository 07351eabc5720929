#include "net/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include <charconv>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/deadline.h"
#include "net/happy_eyeballs.h"
#include "net/hostport.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;

void SetNoDelay(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
}

void SetKeepAlive(int fd, const Timing& t) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  int on = 1, count = t.keepCount;
  int idle = std::max<int>(1, duration_cast<seconds>(t.keepIdle).count());
  int interval = std::max<int>(1, duration_cast<seconds>(t.keepInterval).count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void SetUserTimeout(int fd, std::chrono::milliseconds limit) {
  unsigned ms = limit.count();
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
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
  if (!IsPortText(port) || port.find_first_not_of('0') == std::string::npos) return "invalid port";
  if (host.empty()) host = "127.0.0.1";
  return std::nullopt;
}

namespace {

// What one dial works on. The time limit's handler may run after the dial
// is over (it was already queued), so it shares these with the dial instead
// of pointing into the dialling task.
struct Dial {
  explicit Dial(const asio::any_io_executor& ex) : sock(ex), resolver(ex) {}
  tcp::socket sock;
  tcp::resolver resolver;
  tcp::endpoint peer;
  bool late = false;
};

asio::awaitable<void> connect(Dial& d, const std::string& host, const std::string& port,
                              std::chrono::steady_clock::time_point deadline,
                              std::chrono::milliseconds attemptDelay,
                              boost::system::error_code& ec) {
  // Numeric addresses skip the resolver, which runs on a thread of its own
  // and would cost two hand-offs on every forwarded connection.
  boost::system::error_code parseEc;
  auto ip = asio::ip::make_address(host, parseEc);
  unsigned long num = 0;
  auto [end, convEc] = std::from_chars(port.data(), port.data() + port.size(), num);
  if (!parseEc && convEc == std::errc() && end == port.data() + port.size() && num <= 65535) {
    d.peer = tcp::endpoint(ip, static_cast<unsigned short>(num));
    co_await ConnectEndpoint(d.sock, d.peer, ec);
    co_return;
  }
  auto results =
      co_await d.resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || d.late) co_return;
  // A name with addresses of both families is raced: a family without a
  // working path must not use up the whole dial.
  std::vector<tcp::endpoint> eps;
  for (const auto& r : results) eps.push_back(r.endpoint());
  RaceOutcome won =
      co_await ConnectFirst(d.sock.get_executor(), InterleaveFamilies(eps), deadline, attemptDelay);
  // The race keeps the same deadline and has the last word: a connection
  // that won just as the dial's own timer fired is kept, not reported late.
  d.late = won.timedOut;
  ec = won.ec;
  if (won.sock) d.sock = std::move(*won.sock);
  d.peer = won.peer;
}

}  // namespace

std::string DialTimeoutText(const std::string& addr) {
  return "dial tcp " + addr + ": i/o timeout";
}

asio::awaitable<Result<tcp::socket>> DialTCP(asio::any_io_executor ex, std::string addr,
                                             std::chrono::milliseconds limit,
                                             std::chrono::milliseconds attemptDelay,
                                             tcp::endpoint* peer) {
  std::string host, port;
  if (Error e = SplitDialAddress(addr, host, port)) {
    co_return Failure{"dial tcp " + addr + ": " + *e};
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto d = std::make_shared<Dial>(ex);
  boost::system::error_code ec;
  {
    // `late` is the dial's own: a race of addresses has the last word on it.
    Deadline cancelAt(ex, limit, [d] {
      d->late = true;
      d->resolver.cancel();
      boost::system::error_code ignored;
      d->sock.cancel(ignored);
    });
    co_await connect(*d, host, port, deadline, attemptDelay, ec);
  }
  if (d->late) co_return Failure{DialTimeoutText(addr)};
  if (ec) co_return Failure{"dial tcp " + addr + ": " + ec.message()};
  SetNoDelay(d->sock);
  if (peer) *peer = d->peer;
  co_return std::move(d->sock);
}

}  // namespace kestrune
