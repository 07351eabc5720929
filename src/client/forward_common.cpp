/*
 * Shared steps of setting up a forwarded connection: a task looks up its tunnel, then either
 * reports a failure under the connection's identifier or opens the data channel with that
 * identifier and counts the connection. No state is kept here; the counters live in the tunnel's
 * entry.
 */
#include "client/forward_common.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <shared_mutex>

#include "client/client.h"
#include "common/hostport.h"
#include "common/timefmt.h"

namespace kestrune {

namespace asio = boost::asio;

std::optional<ForwardTarget> LookupForward(Client& c, const std::string& tunnel) {
  ForwardTarget t;
  std::string serverAddr;
  int64_t dataPort = 0;
  {
    // The fields are copied under the lock; the shared pointer keeps the entry alive once the
    // table can change again.
    std::shared_lock lk(c.mu);
    auto it = c.tunnels.find(tunnel);
    if (it == c.tunnels.end() || !it->second) return std::nullopt;
    t.entry = it->second;
    t.name = t.entry->def.Name;
    t.localAddr = t.entry->def.LocalAddr;
    dataPort = c.dataPort;
    serverAddr = c.cfg->ServerAddr;
  }
  t.dataAddr = JoinHostPort(serverAddr, dataPort);
  return t;
}

asio::awaitable<void> ReportConnFailure(Client& c, std::string connId, std::string error) {
  Message m;
  m.Type = "connResult";
  m.ConnID = std::move(connId);
  m.Error = std::move(error);
  co_await c.send(std::move(m));
}

std::string NoTunnelText(const std::string& name) {
  return "本地没有名为 " + name + " 的隧道";
}

asio::awaitable<bool> WritePreamble(asio::ip::tcp::socket& data, const std::string& connId) {
  // Kept in the coroutine's frame, since asio's buffer only points at the bytes and they must last
  // until the write completes.
  const std::string line = connId + "\n";
  boost::system::error_code ec;
  co_await asio::async_write(data, asio::buffer(line),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

void CountStart(LocalTunnel& t) {
  t.activeConns.fetch_add(1);
  t.totalConns.fetch_add(1);
}

void CountEnd(LocalTunnel& t) {
  t.activeConns.fetch_sub(1);
  t.lastActive.store(UnixNow());
}

}  // namespace kestrune
