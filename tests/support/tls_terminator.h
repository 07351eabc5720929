// Debian's haproxy on loopback, terminating TLS in front of ports of the
// test server (or carrying plain TCP, as a server that does not speak TLS
// would be reached). One process serves every bind, and its TLS binds share
// one ticket key file (unless one asks for its own), so that a session made
// on one port resumes on another: the set-up the README recommends, written
// the same way.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace kestrune::test {

struct TerminatorBind {
  std::string name;      // its section is "kestrune-<name>", in the log "kestrune-<name>~" for TLS
  int target = 0;        // the port behind it, on 127.0.0.1
  std::string pem;       // certificate and key it shows; empty: plain TCP, no TLS
  std::string clientCa;  // when set, a client certificate signed by it is required
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free one
  // Ticket keys of its own, as a terminator apart from the others would
  // have: a session made elsewhere cannot be resumed here, so every
  // handshake shows this bind's certificate.
  bool ownTickets = false;
};

class TlsTerminator {
 public:
  explicit TlsTerminator(std::vector<TerminatorBind> binds);
  ~TlsTerminator();  // kills it
  TlsTerminator(const TlsTerminator&) = delete;
  TlsTerminator& operator=(const TlsTerminator&) = delete;

  // The haproxy program, or empty when it is not installed.
  static std::string Program();

  // Writes the configuration, starts haproxy and waits until every bind
  // listens (seen in the kernel's table of sockets: a probing connection
  // would reach the server behind a plain bind).
  ::testing::AssertionResult start();
  void stop();

  int port(size_t bind) const { return binds_.at(bind).port; }
  const std::string& configText() const { return config_; }
  // haproxy's own output: its log has one line per connection it passed on,
  // "kestrune-<name>[~] resumed=<0|1> clientcert=<0|1>", and one per failed
  // handshake.
  std::string output() const;
  size_t count(std::string_view needle) const;

 private:
  std::string ticketFile(size_t bind) const;

  std::vector<TerminatorBind> binds_;
  std::string dir_, config_;
  std::unique_ptr<Process> proc_;
};

}  // namespace kestrune::test
