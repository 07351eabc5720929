#include "forward/forwarder.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "common/memtrim.h"
#include "common/text.h"
#include "forward/forward_common.h"
#include "forward/relay.h"
#include "forward/tls_relay.h"
#include "forward/udp_session.h"
#include "net/net.h"
#include "net/proxy_dial.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Room for a burst of replies while the session waits for its turn on the
// thread: the default buffer holds about 90 datagrams of 1400 bytes, and a
// burst beyond that is dropped by the kernel. The kernel caps the request
// at net.core.rmem_max; the memory is only used while datagrams wait.
constexpr int kReceiveRoom = 4 << 20;

// Resolves host:port for UDP; the platform's text on failure.
asio::awaitable<Result<udp::endpoint>> resolveUDP(asio::any_io_executor ex,
                                                  const std::string& addr) {
  std::string host, port;
  if (Error e = SplitDialAddress(addr, host, port)) {
    co_return Failure{"address " + addr + ": " + *e};
  }
  udp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty()) {
    co_return Failure{"lookup " + addr + ": " + (ec ? ec.message() : "no such host")};
  }
  co_return results.begin()->endpoint();
}

}  // namespace

Forwarder::Forwarder(asio::any_io_executor io, std::shared_ptr<Logger> log, Timing timing,
                     Host host)
    : io_(std::move(io)),
      log_(std::move(log)),
      timing_(timing),
      host_(std::move(host)),
      setups_(size_t(timing.setupLimit)) {}

void Forwarder::start(Message m) {
  // Set-ups queue per tunnel: a tunnel whose target never answers keeps
  // its own requests waiting, not those of the others.
  std::string lane = m.Tunnel;
  // Waiting counts toward the local dial's limit; a UDP set-up has no local
  // dial, and its request waits for its turn however long that takes.
  const auto until = m.UDP ? Clock::time_point::max() : Clock::now() + timing_.localDial;
  std::optional<Request> now = setups_.admit(lane, Request{std::move(m), until}, until);
  if (!now) {
    if (setups_.claimSweep(lane)) {
      asio::co_spawn(ForwardExecutor(io_), sweep(shared_from_this(), std::move(lane)),
                     asio::detached);
    }
    return;
  }
  // Each set-up in flight is a task of its own so that slow local dials
  // never hold up the control reader; when one ends, its task goes on with
  // the request of its tunnel that waited longest.
  asio::co_spawn(ForwardExecutor(io_),
                 runLane(shared_from_this(), std::move(lane), std::move(*now)), asio::detached);
}

asio::awaitable<void> Forwarder::runLane(std::shared_ptr<Forwarder> self, std::string lane,
                                         Request first) {
  for (std::optional<Request> next = std::move(first); next; next = self->setups_.finish(lane)) {
    co_await self->setUp(std::move(next->m), next->until);
    // What the set-up allocated is free only now, possibly long after its
    // request came in: the next trim must not skip it.
    NoteMemoryChurn();
  }
}

// Sleeps until the lane's oldest waiting request runs out, answers it and
// any others that ran out with it, and so on while requests wait.
asio::awaitable<void> Forwarder::sweep(std::shared_ptr<Forwarder> self, std::string lane) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto expired = self->setups_.expire(lane, Clock::now());
    for (Request& r : expired.gone) co_await self->setUp(std::move(r.m), r.until);
    if (!expired.next) co_return;
    timer.expires_at(*expired.next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Forwarder::setUp(Message m, Clock::time_point until) {
  const auto t = host_.lookup(m.Tunnel);
  if (!t) {
    co_await fail(m.ConnID, NoTunnel(m.Tunnel));
  } else if (m.UDP) {
    co_await setUpUDP(m, *t);
  } else {
    co_await setUpTCP(m, *t, until);
  }
}

asio::awaitable<void> Forwarder::setUpTCP(const Message& m, const ForwardTarget& t,
                                          Clock::time_point until) {
  std::string target = TrimBlanks(m.Target);
  if (target.empty()) target = TrimBlanks(t.localAddr);
  const auto ex = co_await asio::this_coro::executor;
  const auto left = std::chrono::duration_cast<Timing::ms>(until - Clock::now());
  tcp::endpoint peer;
  Result<tcp::socket> local = Failure{DialTimeoutText(target)};
  if (left > Timing::ms(0)) {
    local = co_await DialTCP(ex, target, std::min(left, timing_.localDial), timing_.attemptDelay,
                             &peer);
  }
  if (!local) {
    co_await fail(m.ConnID, LocalDialFailed(t, target, local.error()));
    co_return;
  }
  if (shield_.covers(peer.address(), peer.port())) {
    CloseQuietly(*local);
    co_await fail(m.ConnID, RefusedAsConsole(t, target, shield_.shouldLog(t.name)));
    co_return;
  }
  auto data = co_await openData(m, t, *local);
  if (!data) co_return;
  if (data->tls()) {
    StartTlsRelay(t.entry, std::move(*local), data->takeTls());
  } else {
    StartRelay(t.entry, std::move(*local), data->takePlain());
  }
}

// Datagrams always go to the tunnel's own address, as stored: the request's
// target is not consulted.
asio::awaitable<void> Forwarder::setUpUDP(const Message& m, const ForwardTarget& t) {
  const auto ex = co_await asio::this_coro::executor;
  const auto target = co_await resolveUDP(ex, t.localAddr);
  if (!target) {
    co_await fail(m.ConnID, UDPTargetInvalid(target.error()));
    co_return;
  }
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(target->protocol(), ec);
  if (!ec) sock.connect(*target, ec);
  if (ec) {
    CloseQuietly(sock);
    co_await fail(m.ConnID, UDPTargetFailed(t, "dial udp " + t.localAddr + ": " + ec.message()));
    co_return;
  }
  sock.set_option(udp::socket::receive_buffer_size(kReceiveRoom), ec);  // a refusal changes nothing
  auto data = co_await openData(m, t, sock);
  if (!data) co_return;
  std::optional<tcp::socket> channel;
  if (data->tls()) {
    channel = PlainSideOf(data->takeTls());
  } else {
    channel = data->takePlain();
  }
  if (!channel) {
    CloseQuietly(sock);
    CountEnd(*t.entry);
    log_->Warn("隧道 %s：UDP 会话无法建立：%s", t.name, std::strerror(errno));
    co_return;
  }
  log_->Info("隧道 %s：UDP 会话已建立 -> %s", t.name, t.localAddr);
  StartUDPSession(t.entry, std::move(sock), std::move(*channel), timing_.udpIdle);
}

template <class Local>
asio::awaitable<std::optional<ServerStream>> Forwarder::openData(const Message& m,
                                                                 const ForwardTarget& t,
                                                                 Local& local) {
  const auto ex = co_await asio::this_coro::executor;
  auto sock = co_await DialServer(ex, t.proxy, t.dataAddr, timing_.dataDial, timing_.attemptDelay);
  // The client's certificate, if the server asks for one, passed on the
  // control connection: a data channel does not wait for the verdict on it.
  Result<ServerStream> data = Failure{""};
  if (!sock) {
    data = Failure{sock.error()};
  } else if (!t.tls) {
    data = ServerStream(std::move(*sock));
  } else if (auto secured = co_await t.tls->connect(std::move(*sock), timing_.tlsHandshake)) {
    data = ServerStream(std::move(*secured));
  } else {
    data = Failure{secured.error()};
  }
  if (!data) {
    CloseQuietly(local);
    co_await fail(m.ConnID, DataChannelFailed(t, data.error(), m.UDP));
    co_return std::nullopt;
  }
  // A preamble that cannot be written is nobody's news.
  if (!co_await WritePreamble(*data, m.ConnID)) {
    CloseQuietly(local);
    co_return std::nullopt;
  }
  // The set-up ends here: from now on the connection costs only what its
  // relay or session holds.
  CountStart(*t.entry);
  co_return std::move(*data);
}

// If the control connection is gone meanwhile the answer is lost, which
// changes nothing here.
asio::awaitable<void> Forwarder::fail(const std::string& connId, SetupFailure f) {
  if (!f.line.empty()) {
    if (f.warning) {
      log_->Warn("%s", f.line);
    } else {
      log_->Error("%s", f.line);
    }
  }
  if (f.report.empty()) co_return;
  Message m;
  m.Type = "connResult";
  m.ConnID = connId;
  m.Error = std::move(f.report);
  co_await host_.send(std::move(m));
}

}  // namespace kestrune
