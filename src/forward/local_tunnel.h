#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "proto/tunnel_def.h"

namespace kestrune {

// One entry of the tunnel table. Entries are shared (std::shared_ptr) between
// the table and the forwarding tasks that found them, so a task keeps a
// removed entry alive and goes on counting on it.
struct LocalTunnel {
  // Guarded by mu; readers holding the client's lock for reading may read
  // def (except RemotePort) and Source directly.
  TunnelDef def;
  std::string Source;  // "client" or "server"
  std::mutex mu;
  bool registered = false;
  std::string regErr;

  // Traffic counters; only ever added to (activeConns also subtracted from).
  std::atomic<int64_t> inBytes{0};   // server -> local target
  std::atomic<int64_t> outBytes{0};  // local target -> server
  std::atomic<int64_t> totalConns{0};
  std::atomic<int64_t> activeConns{0};
  std::atomic<int64_t> lastActive{0};  // Unix seconds; 0 = never
};

}  // namespace kestrune
