#include "proto/message.h"

#include "common/json_bind.h"
#include "common/json_writer.h"

namespace kestrune {

void ToJson(JsonWriter& w, const TunnelResult& r) {
  w.beginObject();
  w.field("name", r.Name);
  w.field("ok", r.OK);
  if (!r.Error.empty()) w.field("error", r.Error);
  if (r.RemotePort != 0) w.field("remotePort", r.RemotePort);
  w.endObject();
}

void ToJson(JsonWriter& w, const TunnelStat& s) {
  w.beginObject();
  w.field("name", s.Name);
  w.field("inBytes", s.InBytes);
  w.field("outBytes", s.OutBytes);
  w.endObject();
}

namespace {

template <class T>
void writeList(JsonWriter& w, const char* key, const std::vector<T>& list) {
  if (list.empty()) return;
  w.key(key);
  w.beginArray();
  for (const auto& item : list) ToJson(w, item);
  w.endArray();
}

void optText(JsonWriter& w, const char* key, const std::string& v) {
  if (!v.empty()) w.field(key, v);
}

}  // namespace

void ToJson(JsonWriter& w, const Message& m) {
  w.beginObject();
  w.field("type", m.Type);
  optText(w, "token", m.Token);
  optText(w, "clientId", m.ClientID);
  optText(w, "clientName", m.ClientName);
  optText(w, "os", m.OS);
  optText(w, "arch", m.Arch);
  optText(w, "version", m.Version);
  optText(w, "serverId", m.ServerID);
  if (m.OK) w.field("ok", true);
  optText(w, "error", m.Error);
  writeList(w, "tunnels", m.Tunnels);
  writeList(w, "results", m.Results);
  if (m.TS != 0) w.field("ts", m.TS);
  writeList(w, "stats", m.Stats);
  optText(w, "tunnel", m.Tunnel);
  optText(w, "connId", m.ConnID);
  if (m.UDP) w.field("udp", true);
  optText(w, "target", m.Target);
  if (m.DataPort != 0) w.field("dataPort", m.DataPort);
  optText(w, "publicHost", m.PublicHost);
  if (!m.WebEntries.empty()) w.field("webEntries", m.WebEntries);
  w.endObject();
}

Error FromJson(const boost::json::value& v, TunnelResult& r) {
  return BindTopLevel(v, "TunnelResult", [&](JsonBinder& b) {
    b.text("name", r.Name);
    b.boolean("ok", r.OK);
    b.text("error", r.Error);
    b.integer("remotePort", r.RemotePort);
  });
}

Error FromJson(const boost::json::value& v, TunnelStat& s) {
  return BindTopLevel(v, "TunnelStat", [&](JsonBinder& b) {
    b.text("name", s.Name);
    b.integer("inBytes", s.InBytes);
    b.integer("outBytes", s.OutBytes);
  });
}

Error FromJson(const boost::json::value& v, Message& m) {
  return BindTopLevel(v, "Message", [&](JsonBinder& b) {
    b.text("type", m.Type);
    b.text("token", m.Token);
    b.text("clientId", m.ClientID);
    b.text("clientName", m.ClientName);
    b.text("os", m.OS);
    b.text("arch", m.Arch);
    b.text("version", m.Version);
    b.text("serverId", m.ServerID);
    b.boolean("ok", m.OK);
    b.text("error", m.Error);
    auto def = [](const boost::json::value& e, TunnelDef& t) { return FromJson(e, t); };
    auto res = [](const boost::json::value& e, TunnelResult& t) { return FromJson(e, t); };
    auto stat = [](const boost::json::value& e, TunnelStat& t) { return FromJson(e, t); };
    b.recordList("tunnels", m.Tunnels, def);
    b.recordList("results", m.Results, res);
    b.integer("ts", m.TS);
    b.recordList("stats", m.Stats, stat);
    b.text("tunnel", m.Tunnel);
    b.text("connId", m.ConnID);
    b.boolean("udp", m.UDP);
    b.text("target", m.Target);
    b.integer("dataPort", m.DataPort);
    b.text("publicHost", m.PublicHost);
    b.textList("webEntries", m.WebEntries);
  });
}

std::string EncodeLine(const Message& m) {
  JsonWriter w;
  ToJson(w, m);
  std::string line = w.take();
  line += '\n';
  return line;
}

}  // namespace kestrune
