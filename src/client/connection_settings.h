#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

class JsonWriter;
class ObjectSink;

// The connection settings as the console shows them.
struct ConnectionSettings {
  std::string accessCode;
  std::string clientName;
  std::string configPath;
  int64_t controlPort = 0;
  int64_t dataPort = 0;
  std::string localWebBind;
  int64_t localWebPort = 0;
  std::string serverAddr;
  std::string serverProxy;  // its password masked; left out when empty
  // TLS to the server, each left out when empty, false or 0.
  bool serverTLS = false;
  std::string serverTLSCA;
  std::string serverTLSCert;
  int64_t serverTLSDataPort = 0;
  std::string serverTLSKey;
  std::string serverTLSName;
  std::string serverTLSPin;
  std::string token;
};

// A partial change of the connection settings from the console; absent
// fields, and fields given as null, stay as they are.
struct SettingsUpdate {
  std::optional<std::string> serverAddr, accessCode;
  std::optional<int64_t> controlPort;
  std::optional<std::string> token, clientName;
  std::optional<std::string> serverProxy;  // the masked form keeps the stored one
  std::optional<bool> serverTLS;
  std::optional<std::string> serverTLSName, serverTLSCA, serverTLSPin, serverTLSCert, serverTLSKey;
  std::optional<int64_t> serverTLSDataPort;
};

// Why a change of the settings did not go through: refused before anything
// changed (a value that cannot be stored), or a failed save (the change then
// stays in memory).
struct SettingsFailure {
  bool refused = false;
  std::string text;
};

// The settings as one JSON object, keys in ascending order.
void ToJson(JsonWriter& w, const ConnectionSettings& s);
// Binds an update from a JSON object while it is parsed (see StreamBinder).
std::unique_ptr<ObjectSink> JsonSink(SettingsUpdate& u);

}  // namespace kestrune
