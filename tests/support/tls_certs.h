// Certificates for the TLS tests, made with the openssl command in a temp
// directory the first time a test process asks for them: nothing of the kind
// is committed, so none of them can expire in the repository.
#pragma once

#include <optional>
#include <string>

namespace kestrune::test {

// One certificate with its key; `pem` holds both, the form a terminator
// loads.
struct CertFiles {
  std::string cert, key, pem;
};

struct TestCerts {
  std::string dir;
  std::string ca;         // CN=kestrune-test-ca: signs the servers' certificates
  std::string otherCa;    // CN=kestrune-other-ca: trusted by nobody's server
  CertFiles name;         // CN=tunnel.test, SAN DNS:tunnel.test, by ca
  CertFiles ip;           // CN=127.0.0.1, SAN IP:127.0.0.1, by ca
  CertFiles expired;      // as `name`, valid in January 2020 only
  CertFiles notYetValid;  // as `name`, valid from 2090 on
  CertFiles selfSigned;   // CN=kestrune-self-signed (SAN DNS:self-signed.test), its own issuer
  std::string clientCa;   // CN=kestrune-client-ca: the terminator's trust for clients
  CertFiles client;       // CN=test-client, by clientCa
  CertFiles strayClient;  // CN=test-client, by otherCa: refused by the terminator
  std::string error;      // what went wrong making them; empty when all are there
};

// The openssl command, or empty when it is not installed.
std::string OpensslPath();

// The set, made once per process (the first call takes a fraction of a
// second); check `error` before use.
const TestCerts& Certs();

// The pin of a PEM certificate as openssl computes it: "sha256//" and the
// base64 SHA-256 of its DER SubjectPublicKeyInfo; empty when that failed.
std::string PinOf(const std::string& certPath);

// Runs `script` with bash (pipefail on) and `arg` as $1; its standard output when it
// exits with 0, otherwise nothing and `why` holds its standard error.
std::optional<std::string> RunShell(const std::string& script, const std::string& arg,
                                    std::string* why = nullptr);

}  // namespace kestrune::test
