#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "client/client.h"
#include "client/forward_common.h"
#include "client/relay.h"
#include "common/net.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Passes an end of stream on: the peer reads EOF while the opposite
// direction stays open.
void closeWrite(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}

// One direction: its byte total is added once, when it ends, so the
// transfer itself touches no shared counter.
asio::awaitable<void> carry(tcp::socket& from, tcp::socket& to, std::atomic<int64_t>& counter) {
  counter.fetch_add(co_await RelayOneWay(from, to));
  closeWrite(to);
}

asio::awaitable<void> pipe(LocalTunnel& entry, tcp::socket& local, tcp::socket& data) {
  CountStart(entry);
  co_await (carry(data, local, entry.inBytes) && carry(local, data, entry.outBytes));
  CountEnd(entry);
  CloseQuietly(local);
  CloseQuietly(data);
}

}  // namespace

asio::awaitable<void> Client::handleNewConn(Message m) {
  if (m.UDP) {
    co_await handleNewUDP(std::move(m));
    co_return;
  }
  const auto t = lookupForward(m.Tunnel);
  if (!t) {
    std::string why = NoTunnelText(m.Tunnel);
    co_await reportConnFailure(m.ConnID, std::move(why));
    co_return;
  }
  std::string target = TrimBlanks(m.Target);
  if (target.empty()) target = TrimBlanks(t->localAddr);

  const auto ex = co_await asio::this_coro::executor;
  auto local = co_await DialTCP(ex, target, timing.localDial);
  if (local) SetKeepAlive(*local, timing);
  if (!local) {
    log->Error("隧道 %s：无法连接内网目标 %s（%v）", t->name, target, local.error());
    std::string why = "无法连接内网目标 " + target + "：" + local.error();
    co_await reportConnFailure(m.ConnID, std::move(why));
    co_return;
  }
  auto data = co_await DialTCP(ex, t->dataAddr, timing.dataDial);
  if (data) SetKeepAlive(*data, timing);
  if (!data) {
    CloseQuietly(*local);
    log->Error("隧道 %s：无法建立数据通道 %s（%v）", t->name, t->dataAddr, data.error());
    std::string why = "无法建立数据通道：" + data.error();
    co_await reportConnFailure(m.ConnID, std::move(why));
    co_return;
  }
  if (!co_await WritePreamble(*data, m.ConnID)) {
    CloseQuietly(*local);
    CloseQuietly(*data);
    co_return;
  }
  co_await pipe(*t->entry, *local, *data);
}

}  // namespace kestrune
