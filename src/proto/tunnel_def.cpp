#include "proto/tunnel_def.h"

#include "common/json_bind.h"
#include "common/json_writer.h"

namespace kestrune {

void ToJson(JsonWriter& w, const TunnelDef& t) {
  w.beginObject();
  w.field("name", t.Name);
  w.field("type", t.Type);
  if (!t.Client.empty()) w.field("client", t.Client);
  w.field("localAddr", t.LocalAddr);
  if (t.RemotePort != 0) w.field("remotePort", t.RemotePort);
  if (!t.Domain.empty()) w.field("domain", t.Domain);
  if (!t.Remark.empty()) w.field("remark", t.Remark);
  if (t.Disabled) w.field("disabled", true);
  if (t.FTPAlg) w.field("ftpAlg", true);
  w.endObject();
}

Error FromJson(const boost::json::value& v, TunnelDef& t) {
  return BindTopLevel(v, "TunnelDef", [&](JsonBinder& b) {
    b.text("name", t.Name);
    b.text("type", t.Type);
    b.text("client", t.Client);
    b.text("localAddr", t.LocalAddr);
    b.integer("remotePort", t.RemotePort);
    b.text("domain", t.Domain);
    b.text("remark", t.Remark);
    b.boolean("disabled", t.Disabled);
    b.boolean("ftpAlg", t.FTPAlg);
  });
}

std::string NormalizeType(std::string_view type) {
  if (type == "tcp" || type == "TCP" || type == "Tcp") return "tcp";
  if (type == "udp" || type == "UDP" || type == "Udp") return "udp";
  if (type == "http" || type == "HTTP" || type == "Http" || type == "https" || type == "HTTPS") {
    return "http";
  }
  return std::string(type);
}

bool NeedPort(std::string_view type) {
  std::string t = NormalizeType(type);
  return t == "tcp" || t == "udp";
}

}  // namespace kestrune
