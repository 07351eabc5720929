#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/tls_client.h"

namespace kestrune {

class JsonWriter;

// One row of the status snapshot. Every field is always written, in order.
struct LocalTunnelView {
  std::string Name;
  std::string Type;
  std::string LocalAddr;
  int64_t RemotePort = 0;
  std::string Domain;
  std::string Remark;
  bool Registered = false;
  std::string RegErr;
  int64_t InBytes = 0;
  int64_t OutBytes = 0;
  int64_t TotalConns = 0;
  int64_t ActiveConns = 0;
  std::string LastActive;
  std::string Source;
  std::string PublicAddr;
  bool AutoPort = false;
};

// The client's picture of itself for the console. Every field is always
// written, in order, except Tls, which is there only while a session runs
// through TLS; Tunnels is never null.
struct StatusView {
  std::string State;
  std::string StateMsg;
  std::string ClientName;
  std::string ServerAddr;
  std::string PublicHost;
  int64_t ControlPort = 0;
  int64_t DataPort = 0;
  std::string ConnectedAt;
  std::string Uptime;
  int64_t Sessions = 0;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::vector<LocalTunnelView> Tunnels;
  int64_t TotalIn = 0;
  int64_t TotalOut = 0;
  int64_t ActiveConns = 0;
  std::optional<TlsFacts> Tls;
};

void ToJson(JsonWriter& w, const TlsFacts& f);
void ToJson(JsonWriter& w, const LocalTunnelView& v);
void ToJson(JsonWriter& w, const StatusView& v);

// The public address of a tunnel row (see the status snapshot rules).
std::string publicAddrOf(const std::string& type, int64_t remotePort, const std::string& domain,
                         const std::string& host, const std::vector<std::string>& webEntries);

}  // namespace kestrune
