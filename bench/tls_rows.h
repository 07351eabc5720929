#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relays.h"
#include "tls_setup.h"

namespace bench {

// The columns of TLS to the server: the client with serverTLS on, and the
// same client plain behind stunnel in client mode, what a user without
// built-in TLS would run. Each reaches its fake server through a haproxy of
// its own terminating TLS in front of both of the server's ports.
inline constexpr const char* kTlsClient = "kestrune-client TLS";
inline constexpr const char* kStunnel = "kestrune-client + stunnel";

struct TlsRowsOptions {
  std::string client, haproxy, stunnel, openssl;
};

// Handshakes counted by the TLS client itself (its /metrics) and by the
// terminator of each column.
struct Resumption {
  std::optional<TlsCounts> client, tlsFront, stunnelFront;
};

class TlsRows {
 public:
  // Without stunnel only the client's own column; without haproxy or
  // openssl, none (relays() is empty).
  TlsRows(const Targets& t, const TlsRowsOptions& o);
  ~TlsRows();
  TlsRows(const TlsRows&) = delete;
  TlsRows& operator=(const TlsRows&) = delete;

  // The columns that came up, the client's own first.
  std::vector<Relay*> relays() const;
  Resumption resumption() const;

 private:
  // The terminators outlive the relays that reach through them.
  std::unique_ptr<TlsFiles> files_;
  std::shared_ptr<TlsFront> tlsFront_, stunnelFront_;
  std::unique_ptr<Relay> tls_, stunnel_;
};

}  // namespace bench
