/*
 * Turns a tunnel name into what a forwarding task needs, copying it all under one shared lock, so
 * that the task can wait on the network without holding the client's mutex.
 */
#include <mutex>
#include <shared_mutex>

#include "client/client.h"

namespace kestrune {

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
    dial = DialToData(*cfg, dataPort);
    t.tls = tls;
  }
  t.dataAddr = std::move(dial.addr);
  t.proxy = std::move(dial.proxy);
  return t;
}

}  // namespace kestrune
