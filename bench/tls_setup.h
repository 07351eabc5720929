#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bench {

class Child;
class FakeServer;

// The name the server certificate is made for: the clients send it and
// check the certificate against it.
inline constexpr const char* kTlsName = "bench.kestrune.test";

// Made for one run with the openssl command, in a directory removed when the
// object goes: an EC P-256 CA, a server certificate for kTlsName and
// 127.0.0.1 signed by it (with its key, in the one file haproxy reads).
class TlsFiles {
 public:
  // nullptr when openssl fails (what it said is printed).
  static std::unique_ptr<TlsFiles> Make(const std::string& openssl);
  ~TlsFiles();
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string serverPem() const { return dir_ + "/server.pem"; }

 private:
  TlsFiles() = default;
  std::string dir_;
};

// Handshakes a terminator accepted: full, resumed and failed.
struct TlsCounts {
  int64_t full = 0, resumed = 0, failed = 0;
};

// haproxy terminating TLS in front of a fake server's control and data
// ports: one process, both ports with the same session ticket keys, so that
// a session that began on one port resumes on the other.
class TlsFront {
 public:
  // nullptr when it does not come up.
  static std::unique_ptr<TlsFront> Start(const std::string& haproxy, const TlsFiles& files,
                                         const FakeServer& server);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int controlPort = 0, dataPort = 0;
  // Its handshakes on both ports since it started, from its stats socket.
  std::optional<TlsCounts> handshakes() const;

 private:
  TlsFront() = default;
  std::string dir_;
  std::unique_ptr<Child> child_;
};

// stunnel in client mode beside a plain client: one service for the control
// port and one for the data port, each to the terminator's port, verifying
// the server as the client itself does (the CA and kTlsName).
class Stunnel {
 public:
  static std::unique_ptr<Stunnel> Start(const std::string& stunnel, const TlsFiles& files,
                                        const TlsFront& front);
  ~Stunnel();
  Stunnel(const Stunnel&) = delete;
  Stunnel& operator=(const Stunnel&) = delete;

  int controlPort = 0, dataPort = 0;
  int pid() const;

 private:
  Stunnel() = default;
  std::string dir_;
  std::unique_ptr<Child> child_;
};

}  // namespace bench
