#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "client/client.h"
#include "client/forward_common.h"
#include "common/net.h"
#include "common/timefmt.h"
#include "common/udp_frame.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Frames from the server are read through this much buffer, so a burst of
// small datagrams costs one socket read.
constexpr size_t kFrameReadBuffer = 16 * 1024;

// What the two tasks of one UDP session share. Both run on the session's
// strand, so the plain fields need no lock.
struct UDPSession {
  UDPSession(asio::any_io_executor ex, tcp::socket d, Timing::ms idle)
      : sock(ex), data(std::move(d)), idleTimer(ex), idle(idle) {}

  std::shared_ptr<LocalTunnel> entry;
  udp::socket sock;
  tcp::socket data;
  asio::steady_timer idleTimer;
  // The session ends when the local target has sent nothing for this long.
  const Timing::ms idle;
  // The receive deadline, moved on before every receive; the idle watch
  // compares against it instead of rearming a timer per datagram.
  Clock::time_point deadline;
  bool receiving = false;
  bool done = false;  // the server-to-local direction has stopped
  bool over = false;
};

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

// Cancels the pending receive once the deadline has passed while waiting.
asio::awaitable<void> watchIdle(std::shared_ptr<UDPSession> s) {
  while (!s->over) {
    s->idleTimer.expires_at(
        std::max(s->deadline, Clock::now() + std::min<Timing::ms>(s->idle, 1s)));
    boost::system::error_code ec;
    co_await s->idleTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || s->over) co_return;
    if (s->receiving && Clock::now() >= s->deadline) {
      s->sock.cancel(ec);
      co_return;
    }
  }
}

asio::awaitable<void> serverToLocal(std::shared_ptr<UDPSession> s) {
  asio::buffered_read_stream<tcp::socket&> in(s->data, kFrameReadBuffer);
  for (;;) {
    auto frame = co_await ReadUDPFrame(in);
    if (frame.ec) break;
    boost::system::error_code ec;
    co_await s->sock.async_send(asio::buffer(frame.payload),
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    s->entry->inBytes.fetch_add(int64_t(frame.payload.size()));
    s->entry->lastActive.store(UnixNow());
  }
  s->done = true;
}

asio::awaitable<void> localToServer(std::shared_ptr<UDPSession> s) {
  std::vector<uint8_t> buf(kMaxUDPPayload);
  for (;;) {
    s->deadline = Clock::now() + s->idle;
    s->receiving = true;
    boost::system::error_code ec;
    const size_t n = co_await s->sock.async_receive(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    s->receiving = false;
    if (ec) co_return;
    if (co_await WriteUDPFrame(s->data, std::span<const uint8_t>(buf.data(), n))) co_return;
    s->entry->outBytes.fetch_add(int64_t(n));
    s->entry->lastActive.store(UnixNow());
    if (s->done) co_return;
  }
}

}  // namespace

asio::awaitable<void> Client::handleNewUDP(Message m) {
  const auto t = lookupForward(m.Tunnel);
  if (!t) {
    std::string why = NoTunnelText(m.Tunnel);
    co_await reportConnFailure(m.ConnID, std::move(why));
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  const auto target = co_await resolveUDP(ex, t->localAddr);
  if (!target) {
    std::string why = "内网目标地址不合法：" + target.error();
    co_await reportConnFailure(m.ConnID, std::move(why));
    co_return;
  }
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(target->protocol(), ec);
  if (!ec) sock.connect(*target, ec);
  if (ec) {
    CloseQuietly(sock);
    std::string err = "dial udp " + t->localAddr + ": " + ec.message();
    log->Error("隧道 %s：无法连接内网 UDP 目标 %s（%v）", t->name, t->localAddr, err);
    std::string why = "无法连接内网 UDP 目标 " + t->localAddr + "：" + err;
    co_await reportConnFailure(m.ConnID, std::move(why));
    co_return;
  }
  auto data = co_await DialTCP(ex, t->dataAddr, timing.dataDial);
  if (!data) {
    CloseQuietly(sock);
    log->Error("隧道 %s：UDP 数据通道建立失败（%v）", t->name, data.error());
    std::string why = "无法建立数据通道：" + data.error();
    co_await reportConnFailure(m.ConnID, std::move(why));
    co_return;
  }
  auto s = std::make_shared<UDPSession>(ex, std::move(*data), timing.udpIdle);
  s->sock = std::move(sock);
  s->entry = t->entry;
  if (!co_await WritePreamble(s->data, m.ConnID)) {
    CloseQuietly(s->data);
    CloseQuietly(s->sock);
    co_return;
  }
  CountStart(*s->entry);
  log->Info("隧道 %s：UDP 会话已建立 -> %s", t->name, t->localAddr);
  s->deadline = Clock::now() + s->idle;
  asio::co_spawn(ex, serverToLocal(s), asio::detached);
  asio::co_spawn(ex, watchIdle(s), asio::detached);
  co_await localToServer(s);
  s->over = true;
  CountEnd(*s->entry);
  s->idleTimer.cancel();
  CloseQuietly(s->data);
  CloseQuietly(s->sock);
}

}  // namespace kestrune
