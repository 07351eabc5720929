/*
 * Takes a snapshot of the client for display: the session's facts, one row per tunnel and totals
 * over those rows. Everything the client's lock guards is copied under a single shared hold, so no
 * writer can change it halfway through. Values that don't need that lock are filled in after its
 * release.
 */
#include <mutex>
#include <set>
#include <shared_mutex>

#include "client/client.h"
#include "common/duration.h"
#include "common/timefmt.h"

namespace kestrune {
namespace {

// Names of configured tunnels whose public port the server assigns.
std::set<std::string> autoPortNames(const std::vector<TunnelDef>& list) {
  std::set<std::string> names;
  for (const auto& t : list) {
    if (NeedPort(t.Type) && t.RemotePort == 0) names.insert(t.Name);
  }
  return names;
}

// One row; the caller holds the client's lock for reading.
LocalTunnelView rowOf(const std::string& name, LocalTunnel& t, const std::string& host,
                      const std::vector<std::string>& webEntries) {
  LocalTunnelView r;
  r.Name = name;
  {
    // Taken inside the client's lock, so code that needs both must keep that order or risk a
    // deadlock.
    std::lock_guard lk(t.mu);
    r.Registered = t.registered;
    r.RegErr = t.regErr;
    r.RemotePort = t.def.RemotePort;
  }
  r.InBytes = t.inBytes.load();
  r.OutBytes = t.outBytes.load();
  r.TotalConns = t.totalConns.load();
  r.ActiveConns = t.activeConns.load();
  r.Type = t.def.Type;
  r.LocalAddr = t.def.LocalAddr;
  r.Domain = t.def.Domain;
  r.Remark = t.def.Remark;
  r.Source = t.Source;
  // The port comes from the row's copy, because the tunnel's own value is read under its mutex,
  // released by now.
  r.PublicAddr = publicAddrOf(r.Type, r.RemotePort, r.Domain, host, webEntries);
  // Zero leaves the text at its default, where formatting it would show a date around 1970.
  if (int64_t last = t.lastActive.load(); last > 0) r.LastActive = LocalTimeText(last);
  return r;
}

}  // namespace

StatusView Client::Status() {
  StatusView v;
  std::optional<std::chrono::system_clock::time_point> connected;
  {
    std::shared_lock lk(mu);
    v.State = state;
    v.StateMsg = stateMsg;
    v.ClientName = cfg->ClientName;
    v.ServerAddr = cfg->ServerAddr;
    v.ControlPort = cfg->ControlPort;
    v.DataPort = dataPort;
    connected = connectedAt;
    v.Tls = tlsFacts;
    v.PublicHost = publicHost.empty() ? cfg->ServerAddr : publicHost;
    std::set<std::string> autoPort = autoPortNames(cfg->Tunnels);
    v.Tunnels.reserve(tunnels.size());
    for (const auto& [name, t] : tunnels) {
      LocalTunnelView r = rowOf(name, *t, v.PublicHost, webEntries);
      r.AutoPort = autoPort.contains(name);
      // Summing the copied rows, not the live counters, keeps the totals equal to what the rows
      // show while traffic goes on.
      v.TotalIn += r.InBytes;
      v.TotalOut += r.OutBytes;
      v.ActiveConns += r.ActiveConns;
      v.Tunnels.push_back(std::move(r));
    }
  }
  v.Sessions = sessions.load();
  auto up = std::chrono::steady_clock::now() - startedAt;
  v.Uptime = Duration(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  v.Version = kClientVersion;
  v.OS = kOS;
  v.Arch = kArch;
  if (connected) v.ConnectedAt = LocalTimeText(std::chrono::system_clock::to_time_t(*connected));
  return v;
}

}  // namespace kestrune
