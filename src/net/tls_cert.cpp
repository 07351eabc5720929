/*
 * Renders a certificate as display text and derives the pin of its public key, both through
 * OpenSSL. DescribeCert and PinOf are independent and only borrow the certificate; what OpenSSL
 * allocates on the way is freed here, after its content has been copied or hashed.
 */
#include "net/tls_cert.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>

#include "common/timefmt.h"

namespace kestrune {

namespace {

std::string nameText(const X509_NAME* n) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // Dropping ESC_MSB leaves non-ASCII names as readable UTF-8 instead of backslash escapes.
  if (!bio || X509_NAME_print_ex(bio.get(), n, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return "";
  }
  char* p = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, size_t(len));
}

std::string timeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  // Certificate times are UTC, hence timegm; mktime would shift them by the local offset.
  return LocalTimeText(timegm(&tm));
}

std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       size_t(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = g->d.iPAddress;
      const int len = ASN1_STRING_length(ip);
      std::array<char, INET6_ADDRSTRLEN> buf{};
      if ((len == 4 || len == 16) &&
          ::inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), buf.data(),
                      socklen_t(buf.size()))) {
        out.emplace_back(buf.data());
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

CertText DescribeCert(X509* cert) {
  CertText t;
  if (!cert) return t;
  t.subject = nameText(X509_get_subject_name(cert));
  t.issuer = nameText(X509_get_issuer_name(cert));
  t.notBefore = timeText(X509_get0_notBefore(cert));
  t.notAfter = timeText(X509_get0_notAfter(cert));
  t.names = altNames(cert);
  // A certificate without alternative names is matched on its common name.
  if (t.names.empty()) {
    const X509_NAME* n = X509_get_subject_name(cert);
    // Starting at -1 makes the search include entry 0; a negative result means no common name, and
    // names stays empty.
    const int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
    if (i >= 0) {
      const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
      t.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                           size_t(ASN1_STRING_length(cn)));
    }
  }
  return t;
}

std::string PinOf(X509* cert) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, which is released below before the digest
  // result is checked, so a failed digest does not leak it. Hashing the key alone keeps the pin
  // unchanged when a certificate is renewed with the same key.
  const int len = cert ? i2d_PUBKEY(X509_get0_pubkey(cert), &der) : -1;
  if (len <= 0) return "";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int dlen = 0;
  const bool ok = EVP_Digest(der, size_t(len), digest.data(), &dlen, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  // The 32-byte digest encodes to 44 characters plus a terminating NUL, so 64 bytes suffice; n
  // leaves out the NUL.
  std::array<unsigned char, 64> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), int(dlen));
  return "sha256//" + std::string(reinterpret_cast<char*>(b64.data()), size_t(n));
}

}  // namespace kestrune
