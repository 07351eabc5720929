/*
 * Turns the status records into JSON and works out the address at which a tunnel is reached from
 * outside. Each table pairs a JSON key with a record member, and the ToJson overloads pass the
 * matching table to WriteFields, so a new member shows up in the output only once it has an entry
 * here. The address is computed earlier, while a tunnel's row is being built, and is written like
 * any other text.
 */
#include "client/status_view.h"

#include "common/strfmt.h"
#include "json/json_fields.h"
#include "proto/tunnel_def.h"

namespace kestrune {

namespace {

// The status records are only written, never read back.
constexpr std::tuple kTunnelFields{
    Field("name", &LocalTunnelView::Name),
    Field("type", &LocalTunnelView::Type),
    Field("localAddr", &LocalTunnelView::LocalAddr),
    Field("remotePort", &LocalTunnelView::RemotePort),
    Field("domain", &LocalTunnelView::Domain),
    Field("remark", &LocalTunnelView::Remark),
    Field("registered", &LocalTunnelView::Registered),
    Field("regErr", &LocalTunnelView::RegErr),
    Field("inBytes", &LocalTunnelView::InBytes),
    Field("outBytes", &LocalTunnelView::OutBytes),
    Field("totalConns", &LocalTunnelView::TotalConns),
    Field("activeConns", &LocalTunnelView::ActiveConns),
    Field("lastActive", &LocalTunnelView::LastActive),
    Field("source", &LocalTunnelView::Source),
    Field("publicAddr", &LocalTunnelView::PublicAddr),
    Field("autoPort", &LocalTunnelView::AutoPort),
};

// "tls" alone is left out when empty: the client holds TLS facts only during a session that uses
// TLS, so readers must expect the key to be missing.
constexpr std::tuple kStatusFields{
    Field("state", &StatusView::State),
    Field("stateMsg", &StatusView::StateMsg),
    Field("clientName", &StatusView::ClientName),
    Field("serverAddr", &StatusView::ServerAddr),
    Field("publicHost", &StatusView::PublicHost),
    Field("controlPort", &StatusView::ControlPort),
    Field("dataPort", &StatusView::DataPort),
    Field("connectedAt", &StatusView::ConnectedAt),
    Field("uptime", &StatusView::Uptime),
    Field("sessions", &StatusView::Sessions),
    Field("version", &StatusView::Version),
    Field("os", &StatusView::OS),
    Field("arch", &StatusView::Arch),
    Field("tunnels", &StatusView::Tunnels),
    Field("totalIn", &StatusView::TotalIn),
    Field("totalOut", &StatusView::TotalOut),
    Field("activeConns", &StatusView::ActiveConns),
    Field("tls", &StatusView::Tls, Omit::Empty),
};

// An empty matchedPin goes with a check by certificate, a filled one with a check by public key
// pin; Client::secure picks its log line by the same test.
constexpr std::tuple kTlsFields{
    Field("version", &TlsFacts::version),       Field("cipher", &TlsFacts::cipher),
    Field("verified", &TlsFacts::verified),     Field("subject", &TlsFacts::subject),
    Field("issuer", &TlsFacts::issuer),         Field("expires", &TlsFacts::expires),
    Field("matchedPin", &TlsFacts::matchedPin), Field("pin", &TlsFacts::pin),
};

}  // namespace

void ToJson(JsonWriter& w, const TlsFacts& f) {
  WriteFields(w, f, kTlsFields);
}
void ToJson(JsonWriter& w, const LocalTunnelView& v) {
  WriteFields(w, v, kTunnelFields);
}
void ToJson(JsonWriter& w, const StatusView& v) {
  WriteFields(w, v, kStatusFields);
}

std::string publicAddrOf(const std::string& type, int64_t remotePort, const std::string& domain,
                         const std::string& host, const std::vector<std::string>& webEntries) {
  std::string t = NormalizeType(type);
  if (t == "http") {
    // For http the remote port plays no part: the tunnel's own domain wins, then the first web
    // entry exactly as given, then the bare host.
    if (!domain.empty()) return "http://" + domain;
    if (!webEntries.empty()) return webEntries.front();
    return "http://" + host;
  }
  // Without a port there is nothing to connect to yet, as when the server still has to assign one,
  // so the address stays empty.
  if (remotePort <= 0) return "";
  // Host "a.example" with port 7000 gives "a.example:7000", and the suffix tells a UDP tunnel from
  // others on the same number.
  if (t == "udp") return Format("%s:%d（UDP）", host, remotePort);
  return Format("%s:%d", host, remotePort);
}

}  // namespace kestrune
