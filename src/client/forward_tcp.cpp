/*
 * Sets up one forwarded TCP connection, handing UDP requests to handleNewUDP. The local target is
 * dialled and checked before the data channel, so an unreachable target costs no connection to the
 * server. Failed dials are reported under the connection's identifier, and sockets already open
 * are closed.
 */
#include <boost/asio/this_coro.hpp>

#include "client/client.h"
#include "client/forward_target.h"
#include "common/net.h"
#include "common/proxy_dial.h"
#include "forward/forward_common.h"
#include "forward/relay.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> Client::handleNewConn(Message m,
                                            std::chrono::steady_clock::time_point until) {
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
  // A target in the message wins; a blank one falls back to the tunnel's own address.
  if (target.empty()) target = TrimBlanks(t->localAddr);

  const auto ex = co_await asio::this_coro::executor;
  tcp::endpoint peer;
  const auto left =
      std::chrono::duration_cast<Timing::ms>(until - std::chrono::steady_clock::now());
  // Preset to a timeout, so a deadline already past takes the same failure path without dialling.
  // With 3 s left and a localDial of 5 s the dial gets 3 s; with under 1 ms left the cast yields 0
  // and no dial is made.
  Result<tcp::socket> local = Failure{DialTimeoutText(target)};
  if (left > Timing::ms(0))
    local = co_await DialTCP(ex, target, std::min(left, timing.localDial), &peer);
  if (!local) {
    log->Error("隧道 %s：无法连接内网目标 %s（%v）", t->name, target, local.error());
    std::string why = "无法连接内网目标 " + target + "：" + local.error();
    co_await reportConnFailure(m.ConnID, std::move(why));
    co_return;
  }
  if (co_await refusedAsConsole(*t, m.ConnID, target, peer.address(), peer.port())) {
    CloseQuietly(*local);
    co_return;
  }
  auto data = co_await DialServer(ex, t->proxy, t->dataAddr, timing.dataDial);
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
  // The set-up ends here: from now on the connection costs only what the
  // relay holds.
  CountStart(*t->entry);
  StartRelay(t->entry, std::move(*local), std::move(*data));
}

}  // namespace kestrune
