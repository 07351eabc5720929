/*
 * Maps the connection settings to and from JSON through two constexpr tables that pair each key
 * with a struct member. One table drives writing the full settings, the other drives parsing a
 * partial update. A new setting needs an entry in the matching table as well as its struct member.
 */
#include "client/connection_settings.h"

#include "json/json_sink.h"

namespace kestrune {
namespace {

// Keep the keys in ascending order, as the header promises for the output. Entries with
// Omit::Empty are left out when empty, false or 0; the others appear even then.
constexpr std::tuple kSettingsFields{
    Field("accessCode", &ConnectionSettings::accessCode),
    Field("clientName", &ConnectionSettings::clientName),
    Field("configPath", &ConnectionSettings::configPath),
    Field("controlPort", &ConnectionSettings::controlPort),
    Field("dataPort", &ConnectionSettings::dataPort),
    Field("localWebBind", &ConnectionSettings::localWebBind),
    Field("localWebPort", &ConnectionSettings::localWebPort),
    Field("serverAddr", &ConnectionSettings::serverAddr),
    Field("serverProxy", &ConnectionSettings::serverProxy, Omit::Empty),
    Field("serverTLS", &ConnectionSettings::serverTLS, Omit::Empty),
    Field("serverTLSCA", &ConnectionSettings::serverTLSCA, Omit::Empty),
    Field("serverTLSCert", &ConnectionSettings::serverTLSCert, Omit::Empty),
    Field("serverTLSDataPort", &ConnectionSettings::serverTLSDataPort, Omit::Empty),
    Field("serverTLSKey", &ConnectionSettings::serverTLSKey, Omit::Empty),
    Field("serverTLSName", &ConnectionSettings::serverTLSName, Omit::Empty),
    Field("serverTLSPin", &ConnectionSettings::serverTLSPin, Omit::Empty),
    Field("token", &ConnectionSettings::token),
};

// Only what the console may change is listed: configPath, dataPort, localWebBind and localWebPort
// have no member in SettingsUpdate.
constexpr std::tuple kUpdateFields{
    Field("serverAddr", &SettingsUpdate::serverAddr),
    Field("accessCode", &SettingsUpdate::accessCode),
    Field("controlPort", &SettingsUpdate::controlPort),
    Field("token", &SettingsUpdate::token),
    Field("clientName", &SettingsUpdate::clientName),
    Field("serverProxy", &SettingsUpdate::serverProxy),
    Field("serverTLS", &SettingsUpdate::serverTLS),
    Field("serverTLSName", &SettingsUpdate::serverTLSName),
    Field("serverTLSCA", &SettingsUpdate::serverTLSCA),
    Field("serverTLSPin", &SettingsUpdate::serverTLSPin),
    Field("serverTLSCert", &SettingsUpdate::serverTLSCert),
    Field("serverTLSKey", &SettingsUpdate::serverTLSKey),
    Field("serverTLSDataPort", &SettingsUpdate::serverTLSDataPort),
};

}  // namespace

void ToJson(JsonWriter& w, const ConnectionSettings& s) {
  WriteFields(w, s, kSettingsFields);
}

// The sink fills u while the JSON is being parsed, so u has to outlive it.
std::unique_ptr<ObjectSink> JsonSink(SettingsUpdate& u) {
  return MakeRecordSink(u, kUpdateFields, "settings");
}

}  // namespace kestrune
