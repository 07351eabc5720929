/*
 * Maps the control messages to and from JSON. One table per record pairs each key with a member,
 * and both directions use it: ToJson writes from the table and JsonSink binds by it, so a key
 * added there is known to both.
 */
#include "proto/message.h"

#include "json/json_sink.h"

namespace kestrune {

namespace {

// Here "ok" is written even when false, so a failed registration says so outright; in Message a
// false "ok" is left out.
constexpr std::tuple kResultFields{
    Field("name", &TunnelResult::Name),
    Field("ok", &TunnelResult::OK),
    Field("error", &TunnelResult::Error, Omit::Empty),
    Field("remotePort", &TunnelResult::RemotePort, Omit::Empty),
};

constexpr std::tuple kStatFields{
    Field("name", &TunnelStat::Name),
    Field("inBytes", &TunnelStat::InBytes),
    Field("outBytes", &TunnelStat::OutBytes),
};

// Leaving out empty values loses nothing: ControlReader decodes into a fresh Message, where an
// absent key keeps the same default.
constexpr std::tuple kMessageFields{
    Field("type", &Message::Type),
    Field("token", &Message::Token, Omit::Empty),
    Field("clientId", &Message::ClientID, Omit::Empty),
    Field("clientName", &Message::ClientName, Omit::Empty),
    Field("os", &Message::OS, Omit::Empty),
    Field("arch", &Message::Arch, Omit::Empty),
    Field("version", &Message::Version, Omit::Empty),
    Field("serverId", &Message::ServerID, Omit::Empty),
    Field("ok", &Message::OK, Omit::Empty),
    Field("error", &Message::Error, Omit::Empty),
    Field("tunnels", &Message::Tunnels, Omit::Empty),
    Field("results", &Message::Results, Omit::Empty),
    Field("ts", &Message::TS, Omit::Empty),
    Field("stats", &Message::Stats, Omit::Empty),
    Field("tunnel", &Message::Tunnel, Omit::Empty),
    Field("connId", &Message::ConnID, Omit::Empty),
    Field("udp", &Message::UDP, Omit::Empty),
    Field("target", &Message::Target, Omit::Empty),
    Field("dataPort", &Message::DataPort, Omit::Empty),
    Field("publicHost", &Message::PublicHost, Omit::Empty),
    Field("webEntries", &Message::WebEntries, Omit::Empty),
};

}  // namespace

void ToJson(JsonWriter& w, const TunnelResult& r) {
  WriteFields(w, r, kResultFields);
}
void ToJson(JsonWriter& w, const TunnelStat& s) {
  WriteFields(w, s, kStatFields);
}
void ToJson(JsonWriter& w, const Message& m) {
  WriteFields(w, m, kMessageFields);
}

std::unique_ptr<ObjectSink> JsonSink(TunnelResult& r) {
  return MakeRecordSink(r, kResultFields, "TunnelResult");
}

std::unique_ptr<ObjectSink> JsonSink(TunnelStat& s) {
  return MakeRecordSink(s, kStatFields, "TunnelStat");
}

// The sink fills `m` while parsing goes on, possibly over several reads, so `m` must stay in place
// until the value is complete.
std::unique_ptr<ObjectSink> JsonSink(Message& m) {
  return MakeRecordSink(m, kMessageFields, "Message");
}

std::string EncodeLine(const Message& m) {
  JsonWriter w;
  ToJson(w, m);
  std::string line = w.take();
  // ControlReader finds a message's end by parsing and skips this line feed as white space before
  // the next value.
  line += '\n';
  return line;
}

}  // namespace kestrune
