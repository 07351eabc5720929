#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrune {

class TlsSocket;

// How the server's TLS terminator is to be trusted and what the client
// shows it.
struct TlsOptions {
  // Sent as the server name and checked against the certificate; an IP
  // address is checked against the certificate's addresses and not sent.
  std::string name;
  std::string caFile;             // empty: the system's trusted roots as OpenSSL finds them
  std::string pins;               // "sha256//<base64>" entries separated by ";"; empty: none
  std::string certFile, keyFile;  // the client's own certificate, when asked for one

  bool operator==(const TlsOptions&) const = default;
};

// What a verified connection shows the user.
struct TlsFacts {
  std::string version, cipher;
  // Always "已验证": a session whose server did not pass does not exist.
  std::string verified = "已验证";
  std::string subject, issuer, expires;  // the server certificate's
  std::string matchedPin;                // the configured pin it matched; empty: chain verified
  std::string pin;                       // the server certificate's own pin
};

// Handshakes since start, for the metrics.
struct TlsCounts {
  int64_t full = 0, resumed = 0, failed = 0;
};
TlsCounts TlsHandshakeCounts();

// The pins of a serverTLSPin text, or why it cannot be one.
Result<std::vector<std::string>> ParsePins(std::string_view text);

// Whether this build can speak TLS at all, and what -version says of it.
bool TlsAvailable();
std::string TlsLibraryText();

// The TLS side of one control session: the trust settings, loaded once, and
// the last session ticket the server gave, which every later connection to
// it (its data channels) offers so that they cost a resumed handshake
// instead of a full one. Safe to use from any thread.
class TlsClient {
 public:
  // Reads the files the options name; their failures in the user's words.
  static Result<std::shared_ptr<TlsClient>> Make(const TlsOptions& o);
  ~TlsClient();

  // Runs the handshake on a connected socket within `limit`. Nothing is
  // written on the connection before the server's certificate passed; a
  // failure says what was wrong in the user's words.
  //
  // Under TLS 1.3 a server that asked for the client's certificate judges
  // it only after the client's handshake is over: its refusal would show
  // as the first read failing. With a `verdictWait`, the handshake waits
  // that long more for the server's first word (a session ticket, or its
  // refusal), so that a refused certificate fails the handshake itself.
  boost::asio::awaitable<Result<std::unique_ptr<TlsSocket>>> connect(
      boost::asio::ip::tcp::socket sock, std::chrono::milliseconds limit,
      std::chrono::milliseconds verdictWait = {});

  struct Impl;

 private:
  explicit TlsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune
