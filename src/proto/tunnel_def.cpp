/*
 * Binds tunnel definitions to JSON through one table shared by writer and reader, and sorts out
 * the spellings of tunnel types.
 */
#include "proto/tunnel_def.h"

#include "json/json_sink.h"

namespace kestrune {

namespace {

constexpr std::tuple kFields{
    Field("name", &TunnelDef::Name),
    Field("type", &TunnelDef::Type),
    Field("client", &TunnelDef::Client, Omit::Empty),
    Field("localAddr", &TunnelDef::LocalAddr),
    Field("remotePort", &TunnelDef::RemotePort, Omit::Empty),
    Field("domain", &TunnelDef::Domain, Omit::Empty),
    Field("remark", &TunnelDef::Remark, Omit::Empty),
    Field("disabled", &TunnelDef::Disabled, Omit::Empty),
    Field("ftpAlg", &TunnelDef::FTPAlg, Omit::Empty),
};

}  // namespace

void ToJson(JsonWriter& w, const TunnelDef& t) {
  WriteFields(w, t, kFields);
}

std::unique_ptr<ObjectSink> JsonSink(TunnelDef& t) {
  return MakeRecordSink(t, kFields, "TunnelDef");
}

std::string NormalizeType(std::string_view type) {
  if (type == "tcp" || type == "TCP" || type == "Tcp") return "tcp";
  if (type == "udp" || type == "UDP" || type == "Udp") return "udp";
  // Both "http" and "https" become "http", so the result no longer tells which was given.
  if (type == "http" || type == "HTTP" || type == "Http" || type == "https" || type == "HTTPS") {
    return "http";
  }
  return std::string(type);
}

bool NeedPort(std::string_view type) {
  // Normalizing first lets "TCP" count as "tcp"; "https" becomes "http" and gives false, as does
  // an unknown type.
  std::string t = NormalizeType(type);
  return t == "tcp" || t == "udp";
}

}  // namespace kestrune
