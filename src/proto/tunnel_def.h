#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

class JsonWriter;
class ObjectSink;

// One tunnel definition, the same in the configuration file, on the wire and
// in the console.
struct TunnelDef {
  std::string Name;
  std::string Type;
  std::string Client;      // left out of JSON when empty
  std::string LocalAddr;   // host:port of the local target
  int64_t RemotePort = 0;  // left out when 0; 0 lets the server choose
  std::string Domain;      // left out when empty
  std::string Remark;      // left out when empty
  bool Disabled = false;   // left out when false
  bool FTPAlg = false;     // left out when false

  bool operator==(const TunnelDef&) const = default;
};

void ToJson(JsonWriter& w, const TunnelDef& t);
// Binds t from a JSON object while it is parsed (see StreamBinder).
std::unique_ptr<ObjectSink> JsonSink(TunnelDef& t);

// The canonical spelling of a tunnel type: "tcp", "udp" or "http" for the
// spellings in the table, any other text unchanged.
std::string NormalizeType(std::string_view type);
// Whether a tunnel of this type is served through a public port.
bool NeedPort(std::string_view type);

}  // namespace kestrune
