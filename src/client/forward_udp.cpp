#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.h"
#include "client/forward_target.h"
#include "common/net.h"
#include "common/proxy_dial.h"
#include "forward/forward_common.h"
#include "forward/udp_session.h"

namespace kestrune {

namespace asio = boost::asio;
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
  sock.set_option(udp::socket::receive_buffer_size(kReceiveRoom), ec);  // a refusal changes nothing
  auto data = co_await DialServer(ex, t->proxy, t->dataAddr, timing.dataDial);
  if (!data) {
    CloseQuietly(sock);
    log->Error("隧道 %s：UDP 数据通道建立失败（%v）", t->name, data.error());
    std::string why = "无法建立数据通道：" + data.error();
    co_await reportConnFailure(m.ConnID, std::move(why));
    co_return;
  }
  if (!co_await WritePreamble(*data, m.ConnID)) {
    CloseQuietly(*data);
    CloseQuietly(sock);
    co_return;
  }
  CountStart(*t->entry);
  log->Info("隧道 %s：UDP 会话已建立 -> %s", t->name, t->localAddr);
  StartUDPSession(t->entry, std::move(sock), std::move(*data), timing.udpIdle);
}

}  // namespace kestrune
