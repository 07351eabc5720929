#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <shared_mutex>

#include "client/client.h"
#include "client/control_conn.h"
#include "common/memtrim.h"
#include "forward/window_watch.h"

namespace kestrune {

std::shared_ptr<Client> Client::New(std::shared_ptr<Config> cfg, std::string dir,
                                    std::shared_ptr<Logger> log, boost::asio::any_io_executor io,
                                    Timing timing) {
  std::shared_ptr<Client> c(new Client());
  c->startedAt = std::chrono::steady_clock::now();
  c->cfg = std::move(cfg);
  c->dir = std::move(dir);
  c->log = std::move(log);
  c->timing = timing;
  c->io = io;
  c->ctl = boost::asio::make_strand(io);
  // The forwarder's tasks may outlive the client's last owner: they reach
  // it through a weak reference.
  std::weak_ptr<Client> weak = c;
  c->forwarder = std::make_shared<Forwarder>(
      io, c->log, timing,
      Forwarder::Host{
          .lookup = [weak](const std::string& tunnel) -> std::optional<ForwardTarget> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->lookupForward(tunnel);
          },
          .send = [weak](Message m) -> boost::asio::awaitable<void> {
            if (auto self = weak.lock()) co_await self->send(std::move(m));
          },
      });
  c->rebuildTunnels();
  c->warnUnusableTunnels();
  return c;
}

void Client::Start() {
  boost::asio::co_spawn(ctl, Run(), boost::asio::detached);
  boost::asio::co_spawn(
      ctl, [self = shared_from_this()]() { return self->trimMemory(); }, boost::asio::detached);
  for (WatchList& list : WatchList::All()) {
    boost::asio::co_spawn(
        boost::asio::make_strand(io),
        [self = shared_from_this(), &list]() { return self->checkWindows(list); },
        boost::asio::detached);
  }
}

// Each list on a strand of its own, a slice per turn: the check never runs
// on the control strand, and a thread with thousands of connections lets
// its other work in between the slices.
boost::asio::awaitable<void> Client::checkWindows(WatchList& list) {
  // A slice costs up to four system calls per socket: a few hundred
  // microseconds.
  constexpr size_t kSlice = 64;
  const auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer tick(ex);
  while (!stopped) {
    tick.expires_after(timing.windowCheck);
    co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    while (!list.checkSlice(timing, kSlice)) {
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
  }
}

boost::asio::awaitable<void> Client::trimMemory() {
  boost::asio::steady_timer tick(ctl);
  while (!stopped) {
    tick.expires_after(timing.memoryTrim);
    co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    TrimMemoryAfterChurn();
  }
}

void Client::setState(std::string s, std::string msg) {
  std::unique_lock lk(mu);
  state = std::move(s);
  stateMsg = std::move(msg);
}

void Client::setConn(std::shared_ptr<ControlConn> c) {
  std::unique_lock lk(mu);
  conn = std::move(c);
}

boost::asio::awaitable<Error> Client::send(Message m) {
  std::shared_ptr<ControlConn> c;
  {
    std::shared_lock lk(mu);
    c = conn;
  }
  if (!c) co_return "尚未连接到服务端";
  co_return co_await c->writeLine(EncodeLine(m));
}

SetupCounts Client::Setups() const {
  return forwarder->counts();
}

std::optional<TlsCounts> Client::TlsHandshakes() const {
  std::shared_lock lk(mu);
  if (!cfg->ServerTLS) return std::nullopt;
  return TlsHandshakeCounts();
}

void Client::ConsoleListening(const boost::asio::ip::address& addr, uint16_t port) {
  forwarder->consoleListening(addr, port);
}

void Client::Close() {
  stopped = true;
  RequestReconnect();
}

// Cutting the connection makes the session's pending read fail; the session
// then ends and empties the slot itself.
void Client::RequestReconnect() {
  std::shared_ptr<ControlConn> c;
  {
    std::shared_lock lk(mu);
    c = conn;
  }
  if (c) c->shutdown();
}

}  // namespace kestrune
