/*
 * Keeps the client's table of tunnels, keyed by name, in step with two inputs: the configured list
 * and the list the server sends. The Source of an entry decides which input may drop it: a rebuild
 * discards "client" entries that left the configuration, a server list discards "server" entries
 * it no longer names. Changes hold mu exclusively and take an entry's own lock inside it, in that
 * order.
 */
#include <mutex>
#include <set>
#include <shared_mutex>

#include "client/client.h"
#include "client/tunnel_check.h"

namespace kestrune {

namespace {

std::shared_ptr<LocalTunnel> newEntry(const TunnelDef& def, const char* source, bool registered) {
  auto t = std::make_shared<LocalTunnel>();
  t->def = def;
  t->Source = source;
  t->registered = registered;
  return t;
}

}  // namespace

void Client::rebuildTunnels(const std::set<std::string>& untouched) {
  std::unique_lock lk(mu);
  std::map<std::string, std::shared_ptr<LocalTunnel>> next;
  for (const TunnelDef& def : cfg->Tunnels) {
    auto old = tunnels.find(def.Name);
    if (old != tunnels.end() && old->second->Source == "client") {
      // Untouched names keep their registered state; the others take the new definition and count
      // as unregistered.
      if (!untouched.count(def.Name)) {
        LocalTunnel& t = *old->second;
        std::lock_guard g(t.mu);
        t.def = def;
        t.registered = false;
      }
      // The same object moves over, so pointers given out by findTunnel still refer to the live
      // entry.
      next[def.Name] = old->second;
    } else {
      next[def.Name] = newEntry(def, "client", false);
    }
  }
  for (auto& [name, t] : tunnels) {
    // emplace never replaces a key, so a configured tunnel wins over a server entry of the same
    // name.
    if (t->Source == "server") next.emplace(name, t);
  }
  tunnels = std::move(next);
}

void Client::applyServerTunnels(const std::vector<TunnelDef>& list) {
  std::unique_lock lk(mu);
  std::set<std::string> listed;
  for (const TunnelDef& def : list) {
    listed.insert(def.Name);
    auto it = tunnels.find(def.Name);
    if (it != tunnels.end()) {
      LocalTunnel& t = *it->second;
      std::lock_guard g(t.mu);
      t.def = def;
      // A "client" entry is taken over here, so a later server list without its name removes it.
      t.Source = "server";
      t.registered = true;
      t.regErr.clear();
    } else {
      tunnels[def.Name] = newEntry(def, "server", true);
      log->OK("收到服务端下发的隧道：%s -> %s", def.Name, def.LocalAddr);
    }
  }
  for (auto it = tunnels.begin(); it != tunnels.end();) {
    if (it->second->Source == "server" && !listed.count(it->first)) {
      log->Info("服务端已移除隧道：%s", it->first);
      it = tunnels.erase(it);
    } else {
      ++it;
    }
  }
}

void Client::warnUnusableTunnels() {
  std::vector<TunnelDef> list;
  {
    // Copied under the lock so that checking and logging run without it.
    std::shared_lock lk(mu);
    list = cfg->Tunnels;
  }
  for (const std::string& w : UnusableTunnelWarnings(list)) log->Warn("%s", w);
}

std::shared_ptr<LocalTunnel> Client::findTunnel(const std::string& name) {
  std::shared_lock lk(mu);
  auto it = tunnels.find(name);
  return it == tunnels.end() ? nullptr : it->second;
}

}  // namespace kestrune
