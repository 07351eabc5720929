#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace kestrune {

// What a certificate says, as the user reads it.
struct CertText {
  std::string subject, issuer;      // one line each, RFC 2253 order
  std::string notBefore, notAfter;  // local time, "YYYY-MM-DD HH:MM:SS"
  std::vector<std::string> names;   // its DNS names and IP addresses
};
CertText DescribeCert(X509* cert);

// "sha256//<base64 of the SHA-256 of the DER public key>", the form pins
// are given in; empty when the key cannot be encoded.
std::string PinOf(X509* cert);

}  // namespace kestrune
