#include "client/status_view.h"

#include "common/json_writer.h"
#include "common/strfmt.h"
#include "proto/tunnel_def.h"

namespace kestrune {

void ToJson(JsonWriter& w, const LocalTunnelView& v) {
  w.beginObject();
  w.field("name", v.Name);
  w.field("type", v.Type);
  w.field("localAddr", v.LocalAddr);
  w.field("remotePort", v.RemotePort);
  w.field("domain", v.Domain);
  w.field("remark", v.Remark);
  w.field("registered", v.Registered);
  w.field("regErr", v.RegErr);
  w.field("inBytes", v.InBytes);
  w.field("outBytes", v.OutBytes);
  w.field("totalConns", v.TotalConns);
  w.field("activeConns", v.ActiveConns);
  w.field("lastActive", v.LastActive);
  w.field("source", v.Source);
  w.field("publicAddr", v.PublicAddr);
  w.field("autoPort", v.AutoPort);
  w.endObject();
}

void ToJson(JsonWriter& w, const StatusView& v) {
  w.beginObject();
  w.field("state", v.State);
  w.field("stateMsg", v.StateMsg);
  w.field("clientName", v.ClientName);
  w.field("serverAddr", v.ServerAddr);
  w.field("publicHost", v.PublicHost);
  w.field("controlPort", v.ControlPort);
  w.field("dataPort", v.DataPort);
  w.field("connectedAt", v.ConnectedAt);
  w.field("uptime", v.Uptime);
  w.field("sessions", v.Sessions);
  w.field("version", v.Version);
  w.field("os", v.OS);
  w.field("arch", v.Arch);
  w.key("tunnels");
  w.beginArray();
  for (const auto& t : v.Tunnels) ToJson(w, t);
  w.endArray();
  w.field("totalIn", v.TotalIn);
  w.field("totalOut", v.TotalOut);
  w.field("activeConns", v.ActiveConns);
  w.endObject();
}

std::string publicAddrOf(const std::string& type, int64_t remotePort, const std::string& domain,
                         const std::string& host, const std::vector<std::string>& webEntries) {
  std::string t = NormalizeType(type);
  if (t == "http") {
    if (!domain.empty()) return "http://" + domain;
    if (!webEntries.empty()) return webEntries.front();
    return "http://" + host;
  }
  if (remotePort <= 0) return "";
  if (t == "udp") return Format("%s:%d（UDP）", host, remotePort);
  return Format("%s:%d", host, remotePort);
}

}  // namespace kestrune
