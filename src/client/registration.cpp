/*
 * Reports the client's own tunnels to the server, records the answers in the table and sends
 * periodic traffic figures. The table's lock is taken shared and then each entry's own mutex, in
 * that order; both are released before a send suspends.
 */
#include <mutex>
#include <shared_mutex>

#include "client/client.h"
#include "client/stop_signal.h"
#include "common/timefmt.h"

namespace kestrune {

namespace {

std::string registeredDetail(const TunnelDef& d) {
  if (d.Type == "tcp") return Format("公网端口 %d → %s", d.RemotePort, d.LocalAddr);
  if (!d.Domain.empty()) return Format("%s → %s", d.Domain, d.LocalAddr);
  return d.LocalAddr;
}

}  // namespace

boost::asio::awaitable<void> Client::registerTunnels() {
  Message m;
  m.Type = "register";
  {
    std::shared_lock lk(mu);
    for (auto& [name, t] : tunnels) {
      std::lock_guard g(t->mu);
      if (t->Source == "client") m.Tunnels.push_back(t->def);
    }
  }
  if (m.Tunnels.empty()) co_return;
  if (Error e = co_await send(std::move(m))) log->Error("上报隧道失败：%v", *e);
}

void Client::applyRegisterResult(const Message& m) {
  // Shared is enough: the table itself stays as it is, and each entry is changed under its own
  // mutex.
  std::shared_lock lk(mu);
  for (const TunnelResult& r : m.Results) {
    auto it = tunnels.find(r.Name);
    if (it == tunnels.end()) continue;
    TunnelDef seen;
    {
      LocalTunnel& t = *it->second;
      std::lock_guard g(t.mu);
      t.registered = r.OK;
      t.regErr = r.Error;
      // A port of 0 in the answer leaves the configured one in place.
      if (r.RemotePort > 0) t.def.RemotePort = r.RemotePort;
      // Copied so that the logging below runs without the entry's mutex.
      seen = t.def;
    }
    if (r.OK) {
      log->OK("隧道 %s 注册成功（%s）", seen.Name, registeredDetail(seen));
    } else {
      log->Error("隧道 %s 注册失败：%s", seen.Name, r.Error);
    }
  }
}

// Ticks fall on start + k * period. A tick that came due while a heartbeat
// was being written is taken at once; any further ones missed are dropped.
boost::asio::awaitable<void> Client::heartbeat(std::shared_ptr<StopSignal> stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Timing::ms period = timing.heartbeat;
  int64_t k = 1;
  while (!co_await stop->waitUntil(start + k * period)) {
    Message m;
    m.Type = "heartbeat";
    {
      std::shared_lock lk(mu);
      for (auto& [name, t] : tunnels) {
        TunnelStat s;
        {
          std::lock_guard g(t->mu);
          s.Name = t->def.Name;
        }
        s.InBytes = t->inBytes.load();
        s.OutBytes = t->outBytes.load();
        m.Stats.push_back(std::move(s));
      }
    }
    m.TS = UnixNow();
    // A failed send ends the loop; there is no retry here.
    if (co_await send(std::move(m))) co_return;
    int64_t due = (Clock::now() - start) / period;
    // With a period of 10 s and the first write ending at 35 s, due is 3 and k goes from 1 to 3:
    // the 30 s tick is taken at once and the 20 s one is dropped.
    k = std::max(k + 1, due);
  }
}

}  // namespace kestrune
