#include "net/happy_eyeballs.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <optional>

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::vector<tcp::endpoint> InterleaveFamilies(const std::vector<tcp::endpoint>& eps) {
  std::vector<tcp::endpoint> v6, v4, out;
  for (const auto& e : eps) (e.address().is_v6() ? v6 : v4).push_back(e);
  out.reserve(eps.size());
  // Runs to the longer list, so the leftovers of one family follow in order: v6 {a, b, c} with v4
  // {x} gives a, x, b, c.
  for (size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

asio::awaitable<void> ConnectEndpoint(tcp::socket& sock, const tcp::endpoint& to,
                                      boost::system::error_code& ec) {
  sock.open(to.protocol(), ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) co_return;
  const int fd = sock.native_handle();
  if (::connect(fd, to.data(), to.size()) == 0) co_return;
  // On loopback the handshake is mostly over before connect() returns:
  // asking again settles it without a wait on the reactor. Still under way
  // is EALREADY; a refusal comes back as itself.
  if (errno == EINPROGRESS && ::connect(fd, to.data(), to.size()) == 0) co_return;
  if (errno != EINPROGRESS && errno != EALREADY) {
    ec.assign(errno, boost::system::system_category());
    co_return;
  }
  // A wake-up is not yet a connection: with several threads on the reactor
  // a wait can end while the handshake is still under way, with no error
  // pending either. Only a peer address says it is done.
  for (;;) {
    co_await sock.async_wait(tcp::socket::wait_write,
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      ec.assign(err, boost::system::system_category());
      co_return;
    }
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) co_return;
    if (errno != ENOTCONN) {
      ec.assign(errno, boost::system::system_category());
      co_return;
    }
  }
}

namespace {

// What the race and its attempts share. Everything runs on one strand, and
// an attempt may finish after the race is over, so they hold it together.
struct Race {
  Race(asio::any_io_executor ex, asio::any_io_executor strand, std::vector<tcp::endpoint> eps)
      : ex(std::move(ex)), strand(strand), eps(std::move(eps)), wake(strand) {}

  void close(size_t i) {
    boost::system::error_code ignored;
    socks[i]->close(ignored);
  }

  asio::any_io_executor ex;  // where the sockets live
  asio::any_io_executor strand;
  std::vector<tcp::endpoint> eps;
  // socks[i] belongs to eps[i]. The pointers keep each socket in place while the vector grows,
  // since suspended attempts hold references to them.
  std::vector<std::unique_ptr<tcp::socket>> socks;  // one per attempt started
  std::optional<size_t> winner;
  int running = 0;
  bool over = false;
  boost::system::error_code lastErr;
  asio::steady_timer wake;  // the race waits here; an attempt's end cancels it
};

asio::awaitable<void> attempt(std::shared_ptr<Race> r, size_t i) {
  boost::system::error_code ec;
  co_await ConnectEndpoint(*r->socks[i], r->eps[i], ec);
  --r->running;
  if (r->over) co_return;  // closed by the race's end
  if (ec) {
    r->lastErr = ec;
  } else if (!r->winner) {
    r->winner = i;
  } else {
    // A second success can arrive before the race has woken to see the first; the recorded winner
    // stands.
    r->close(i);
  }
  r->wake.cancel();
}

asio::awaitable<RaceOutcome> race(std::shared_ptr<Race> r, Clock::time_point deadline,
                                  std::chrono::milliseconds delay) {
  RaceOutcome out;
  size_t next = 0;
  auto nextAt = Clock::now();
  while (!r->winner) {
    const auto now = Clock::now();
    if (now >= deadline) {
      out.timedOut = true;
      break;
    }
    // With a delay of 250 ms, a sole attempt failing at 10 ms lets the next start at 10 ms, and
    // the one after is then due at 260 ms.
    if (next < r->eps.size() && (now >= nextAt || r->running == 0)) {
      r->socks.push_back(std::make_unique<tcp::socket>(r->ex));
      ++r->running;
      asio::co_spawn(r->strand, attempt(r, next), asio::detached);
      ++next;
      nextAt = now + delay;
      continue;
    }
    if (r->running == 0) break;  // every address failed
    r->wake.expires_at(next < r->eps.size() ? std::min(nextAt, deadline) : deadline);
    co_await r->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Set before the closes below, which end the pending waits with an error: those attempts then
  // leave the result alone.
  r->over = true;
  for (size_t i = 0; i < r->socks.size(); ++i) {
    // An empty winner equals no index, so without one every socket is closed.
    if (i != r->winner) r->close(i);
  }
  if (r->winner) {
    out.sock.emplace(std::move(*r->socks[*r->winner]));
    out.peer = r->eps[*r->winner];
  } else if (!out.timedOut) {
    // lastErr is still clear here when eps was empty.
    out.ec = r->lastErr ? r->lastErr : asio::error::host_not_found;
  }
  co_return out;
}

}  // namespace

asio::awaitable<RaceOutcome> ConnectFirst(asio::any_io_executor ex, std::vector<tcp::endpoint> eps,
                                          Clock::time_point deadline,
                                          std::chrono::milliseconds delay) {
  asio::any_io_executor strand = asio::make_strand(ex);
  auto r = std::make_shared<Race>(ex, strand, std::move(eps));
  co_return co_await asio::co_spawn(strand, race(r, deadline, delay), asio::use_awaitable);
}

}  // namespace kestrune
