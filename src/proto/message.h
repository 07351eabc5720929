#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/tunnel_def.h"

namespace kestrune {

class JsonWriter;

// The outcome of registering one tunnel.
struct TunnelResult {
  std::string Name;
  bool OK = false;
  std::string Error;       // left out when empty
  int64_t RemotePort = 0;  // left out when 0
};

// The byte counters of one tunnel in a heartbeat.
struct TunnelStat {
  std::string Name;
  int64_t InBytes = 0;
  int64_t OutBytes = 0;
};

// One control message in either direction; each type uses a few fields.
// Every field but Type is left out of the JSON when empty, 0 or false.
struct Message {
  std::string Type;
  std::string Token;
  std::string ClientID;
  std::string ClientName;
  std::string OS;
  std::string Arch;
  std::string Version;
  std::string ServerID;
  bool OK = false;
  std::string Error;
  std::vector<TunnelDef> Tunnels;
  std::vector<TunnelResult> Results;
  int64_t TS = 0;
  std::vector<TunnelStat> Stats;
  std::string Tunnel;
  std::string ConnID;
  bool UDP = false;
  std::string Target;
  int64_t DataPort = 0;
  std::string PublicHost;
  std::vector<std::string> WebEntries;
};

void ToJson(JsonWriter& w, const TunnelResult& r);
void ToJson(JsonWriter& w, const TunnelStat& s);
void ToJson(JsonWriter& w, const Message& m);
// Bind records from a JSON object while it is parsed (see StreamBinder).
std::unique_ptr<ObjectSink> JsonSink(TunnelResult& r);
std::unique_ptr<ObjectSink> JsonSink(TunnelStat& s);
std::unique_ptr<ObjectSink> JsonSink(Message& m);

// One control message as it goes on the wire: compact JSON and a line feed.
std::string EncodeLine(const Message& m);

}  // namespace kestrune
