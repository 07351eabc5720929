#include "config/config.h"

namespace kestrune {

Config& Config::operator=(const Config& o) {
  ServerAddr = o.ServerAddr;
  AccessCode = o.AccessCode;
  ControlPort = o.ControlPort;
  DataPort = o.DataPort;
  Token = o.Token;
  ClientName = o.ClientName;
  LocalWebBind = o.LocalWebBind;
  LocalWebPort = o.LocalWebPort;
  UITheme = o.UITheme;
  Tunnels = o.Tunnels;
  TunnelsNull = o.TunnelsNull;
  LogDir = o.LogDir;
  path = o.path;
  return *this;
}

Error Config::Save() const {
  return std::nullopt;
}
std::pair<bool, std::string> Config::Ready() const {
  return {false, ""};
}
std::string Config::Credential() const {
  return "";
}
Config defaultConfig() {
  return {};
}
LoadResult LoadConfig(const std::string&) {
  return {};
}
std::string ConfigDocument(const Config&) {
  return "";
}
std::string HostNameOrDefault() {
  return "my-pc";
}

}  // namespace kestrune
