#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "net/tls_cert.h"

namespace kestrune {

// What one handshake's verification saw, kept with its connection so that
// a failure can be told in the user's words.
struct TlsVerdict {
  const std::vector<std::string>* pins = nullptr;  // the configured ones; none: verify the chain
  bool failed = false;
  long error = 0;  // X509_V_ERR_*, from the first failure
  CertText cert;   // the certificate that failure is about
  std::vector<std::string> leafNames;
  std::string seenPin;      // the server certificate's pin, when pins are checked
  std::string matchedPin;   // the configured pin it matched
  bool certAsked = false;   // the server asked for a client certificate
  bool ticketSeen = false;  // the server gave a session after the handshake
  bool ownCert = false;     // the client has one to give
};

// Keeps `v` with `ssl` for the callbacks below.
void AttachVerdict(SSL* ssl, TlsVerdict* v);
TlsVerdict* VerdictOf(SSL* ssl);

// Installs the checks on a context: the chain (SSL_VERIFY_PEER, names set
// on each connection) or, with pins, the server key alone; and a note when
// the server asks for a client certificate.
void InstallVerification(SSL_CTX* ctx, bool pinned);
// Stops watching the handshake's messages once it is over.
void EndHandshakeWatch(SSL* ssl);

// Why a handshake failed, in the user's words. `err` is OpenSSL's first
// queued error (0: none), `eof` whether the server closed the connection,
// `sysText` the platform's text of a failed system call, if any.
std::string HandshakeFailureText(const TlsVerdict& v, const std::string& name, unsigned long err,
                                 bool eof, const std::string& sysText);

// A failure after the handshake that is about the client's certificate
// (under TLS 1.3 the server refuses it only then), in the user's words;
// empty for any other failure.
std::string ClientCertFailureText(unsigned long err, bool certAsked, bool ownCert);

}  // namespace kestrune
