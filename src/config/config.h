#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/copyless_mutex.h"
#include "common/error.h"
#include "common/text.h"
#include "net/tls_client.h"
#include "proto/tunnel_def.h"

namespace kestrune {

// The settings that make the connection to the server: a change of any of
// them ends the running session.
struct ServerConnection {
  std::string ServerAddr;
  std::string AccessCode;
  int64_t ControlPort = 7000;
  int64_t DataPort = 7001;
  std::string Token;
  std::string ClientName;
  // The proxy through which the server is reached (common/proxy_url.h);
  // empty: directly. Left out of the file when empty.
  std::string ServerProxy;
  // TLS to the server's control and data ports (net/tls_client.h), each
  // left out of the file when empty, false or 0.
  bool ServerTLS = false;
  std::string ServerTLSName;  // empty: the host part of ServerAddr
  std::string ServerTLSCA;    // empty: the system's trusted roots
  std::string ServerTLSPin;
  std::string ServerTLSCert;
  std::string ServerTLSKey;
  int64_t ServerTLSDataPort = 0;  // 0: the data port the server announces

  bool operator==(const ServerConnection&) const = default;
};

// The client's persistent settings, mirrored by config.json: the connection
// record first, then the rest.
struct Config : ServerConnection {
  const ServerConnection& connection() const { return *this; }

  std::string LocalWebBind = "127.0.0.1";
  int64_t LocalWebPort = 7600;
  std::string UITheme = "light";  // left out of the file when empty
  std::vector<TunnelDef> Tunnels;
  // The file held "tunnels": null; it is written back as null until the list
  // is changed.
  bool TunnelsNull = false;
  std::string LogDir = "logs";

  // Writes the whole record to Path(), atomically (".tmp" sibling, mode
  // 0600, then rename).
  Error Save() const;
  // Nothing when the settings suffice to try a connection; otherwise what
  // is missing, in words for the user.
  Error Ready() const;
  // The access code, trimmed, if not empty; otherwise the token, trimmed.
  std::string Credential() const;
  const std::string& Path() const { return path; }

  std::string path;  // where the record was loaded from; not stored

  // The configuration edit lock: every change made while the client runs
  // holds it from before the change until its Save has returned. It is taken
  // before the client's own lock.
  mutable CopylessMutex editMu;
};

// A record of the defaults (the host name, or "my-pc", as client name).
Config defaultConfig();

struct LoadResult {
  std::shared_ptr<Config> cfg;  // null on error
  bool firstRun = false;
  Error err;
  // What the file holds that no field takes, for the log once it is open.
  std::vector<std::string> warnings;
};

// Loads the file at path, writing the template when it does not exist.
LoadResult LoadConfig(const std::string& path);
// Reads the file at path as LoadConfig does, but writes nothing: a missing
// file fails like an unreadable one.
LoadResult ReadConfig(const std::string& path);

// How the server is dialled at one of its ports (the control port, or the
// data port it announced): the stored address trimmed and joined with the
// port, the proxy on the way, trimmed (empty: directly), and the TLS
// settings when TLS is on. The record keeps its texts as stored, which is
// what the banner, the console and the status show.
struct ServerDial {
  std::string addr;
  std::string proxy;
  std::optional<TlsOptions> tls;
};
ServerDial DialToServer(const Config& c, int64_t port);
// The same for the data channels: with TLS on, serverTLSDataPort, when set,
// takes the announced port's place.
ServerDial DialToData(const Config& c, int64_t announcedPort);

// Whether the TLS settings can be used: the pins' form and the data port's
// range, whatever serverTLS says; nothing when they can.
Error CheckTlsSettings(const ServerConnection& c);

// Values given on the command line for one run, in place of the file's.
struct Overrides {
  std::string serverAddr, token, clientName, serverProxy;
  bool tls = false;  // -tls: TLS on for this run

  // Each value, trimmed, replaces its field when it is not empty; -tls
  // turns TLS on.
  void ApplyTo(Config& c) const;
};

// The file's JSON document, exactly as Save writes it.
std::string ConfigDocument(const Config& c);

// The machine's host name, or "my-pc" when it is empty or unreadable.
std::string HostNameOrDefault();

}  // namespace kestrune
