#include <mutex>
#include <shared_mutex>

#include "client/client.h"
#include "client/forward_target.h"

namespace kestrune {

namespace asio = boost::asio;

// Nothing when there is no such tunnel.
std::optional<ForwardTarget> Client::lookupForward(const std::string& tunnel) {
  ForwardTarget t;
  ServerDial dial;
  {
    std::shared_lock lk(mu);
    auto it = tunnels.find(tunnel);
    if (it == tunnels.end() || !it->second) return std::nullopt;
    t.entry = it->second;
    t.name = t.entry->def.Name;
    t.localAddr = t.entry->def.LocalAddr;
    dial = DialToServer(*cfg, dataPort);
  }
  t.dataAddr = std::move(dial.addr);
  t.proxy = std::move(dial.proxy);
  return t;
}

// If the control connection is gone meanwhile the answer is lost, which
// changes nothing here.
asio::awaitable<void> Client::reportConnFailure(std::string connId, std::string error) {
  Message m;
  m.Type = "connResult";
  m.ConnID = std::move(connId);
  m.Error = std::move(error);
  co_await send(std::move(m));
}

std::string NoTunnelText(const std::string& name) {
  return "本地没有名为 " + name + " 的隧道";
}

}  // namespace kestrune
