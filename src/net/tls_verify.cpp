/*
 * Watches a TLS handshake through OpenSSL callbacks and words its failure for the user. The
 * callbacks are set on the context, but what they see goes into the TlsVerdict attached to each
 * connection, so it must be attached before the handshake and outlive every callback that may
 * write to it. The failure texts are then built from that verdict and OpenSSL's queued error.
 */
#include "net/tls_verify.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

#include "common/strfmt.h"

namespace kestrune {

namespace {

int verdictIndex() {
  // Registered once per process: each registration hands out a new slot, and AttachVerdict and
  // VerdictOf must use the same one.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

SSL* sslOf(X509_STORE_CTX* x) {
  return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

// Keeps the first failure of the chain's verification; OpenSSL goes on to
// report the rest, and the handshake fails as it would without this.
int noteChainFailure(int ok, X509_STORE_CTX* x) {
  // OpenSSL also calls this for certificates that pass; the result goes back unchanged, so taking
  // notes never alters the outcome.
  if (ok) return ok;
  TlsVerdict* v = VerdictOf(sslOf(x));
  if (v && !v->failed) {
    v->failed = true;
    v->error = X509_STORE_CTX_get_error(x);
    v->cert = DescribeCert(X509_STORE_CTX_get_current_cert(x));
    // The failing certificate may be an issuer further up, so the server's own names are kept
    // separately for the name mismatch text.
    v->leafNames = DescribeCert(X509_STORE_CTX_get0_cert(x)).names;
  }
  return ok;
}

// With pins the server's key is its identity: the chain and its names are
// not consulted.
int checkPins(X509_STORE_CTX* x, void*) {
  TlsVerdict* v = VerdictOf(sslOf(x));
  // Without a verdict or a pin list there is nothing to compare with, so the handshake is refused.
  if (!v || !v->pins) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  v->seenPin = PinOf(leaf);
  const auto& pins = *v->pins;
  // An empty pin never counts as a match, even if the list holds an empty string.
  if (!v->seenPin.empty() && std::find(pins.begin(), pins.end(), v->seenPin) != pins.end()) {
    v->matchedPin = v->seenPin;
    return 1;
  }
  v->failed = true;
  v->error = X509_V_ERR_APPLICATION_VERIFICATION;
  v->cert = DescribeCert(leaf);
  // This callback replaces OpenSSL's own verification, so it has to record the error itself.
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Sees every handshake message; notes the server's certificate request,
// which the client answers with or without a certificate of its own.
void noteMessage(int written, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
  if (written || contentType != SSL3_RT_HANDSHAKE || len == 0) return;
  // The first byte of a handshake message is its type.
  if (*static_cast<const unsigned char*>(buf) != SSL3_MT_CERTIFICATE_REQUEST) return;
  if (TlsVerdict* v = VerdictOf(ssl)) v->certAsked = true;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "，") + n;
  return out.empty() ? "无" : out;
}

std::string verificationText(const TlsVerdict& v, const std::string& name) {
  const CertText& c = v.cert;
  switch (v.error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return Format("服务端证书已过期（有效期 %s 至 %s）", c.notBefore, c.notAfter);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Format("服务端证书尚未生效（有效期 %s 至 %s）", c.notBefore, c.notAfter);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Format("服务端证书与名称 %s 不符（证书中的名称：%s）", name, joined(v.leafNames));
    case X509_V_ERR_APPLICATION_VERIFICATION:
      return Format("服务端证书的公钥与 serverTLSPin 不符（服务端的公钥指纹：%s）", v.seenPin);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_INVALID_CA:
      return Format("服务端证书不受信任（主题 %s，签发者 %s）", c.subject, c.issuer);
    default:
      return Format("服务端证书验证失败（%s，主题 %s）", X509_verify_cert_error_string(v.error),
                    c.subject);
  }
}

bool notTls(int reason) {
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_UNEXPECTED_RECORD:
    case SSL_R_HTTP_REQUEST:
      return true;
    default:
      return false;
  }
}

// The general handshake_failure alert is not listed: it points to the certificate only if the
// server asked for one, which ClientCertFailureText checks.
bool aboutClientCert(int reason) {
  switch (reason) {
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
      return true;
    default:
      return false;
  }
}

std::string reasonText(unsigned long err) {
  const char* r = ERR_reason_error_string(err);
  return r ? r : Format("OpenSSL 错误 %d", int64_t(err));
}

}  // namespace

void AttachVerdict(SSL* ssl, TlsVerdict* v) {
  SSL_set_ex_data(ssl, verdictIndex(), v);
}

TlsVerdict* VerdictOf(SSL* ssl) {
  return ssl ? static_cast<TlsVerdict*>(SSL_get_ex_data(ssl, verdictIndex())) : nullptr;
}

void InstallVerification(SSL_CTX* ctx, bool pinned) {
  // SSL_VERIFY_PEER stays on in both modes, so that a failed check ends the handshake. Pinned,
  // checkPins takes the place of the chain verification that would call noteChainFailure, hence no
  // callback here.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, pinned ? nullptr : noteChainFailure);
  if (pinned) SSL_CTX_set_cert_verify_callback(ctx, checkPins, nullptr);
  SSL_CTX_set_msg_callback(ctx, noteMessage);
}

void EndHandshakeWatch(SSL* ssl) {
  SSL_set_msg_callback(ssl, nullptr);
}

std::string ClientCertFailureText(unsigned long err, bool certAsked, bool ownCert) {
  // Reason codes are unique only within one OpenSSL library, so an error from another one counts
  // as 0, which matches no case.
  const int reason = ERR_GET_LIB(err) == ERR_LIB_SSL ? ERR_GET_REASON(err) : 0;
  const bool handshakeAlert = reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE && certAsked;
  if (!aboutClientCert(reason) && !handshakeAlert) return "";
  // A handshake_failure with certAsked true and ownCert false ends here. The certificate_required
  // alert needs no certAsked, since it says by itself that one was expected. A bad_certificate
  // alert with both flags false falls through to the empty text.
  if (!ownCert && (certAsked || reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED)) {
    return "服务端要求客户端证书（请设置 serverTLSCert 和 serverTLSKey）";
  }
  if (ownCert) return Format("服务端拒绝了客户端证书（%s）", reasonText(err));
  return "";
}

std::string HandshakeFailureText(const TlsVerdict& v, const std::string& name, unsigned long err,
                                 bool eof, const std::string& sysText) {
  std::string why;
  const int reason = ERR_GET_LIB(err) == ERR_LIB_SSL ? ERR_GET_REASON(err) : 0;
  // The order goes from the most specific cause to the least. A failed verification comes first
  // because the verdict knows the certificate and the cause, while OpenSSL's queued error would
  // only say that verification failed. The bare reason text serves only when no earlier case fits,
  // and the system's text only when OpenSSL queued nothing.
  if (v.failed) {
    why = verificationText(v, name);
  } else if (std::string cert = ClientCertFailureText(err, v.certAsked, v.ownCert); !cert.empty()) {
    why = std::move(cert);
  } else if (notTls(reason)) {
    why = Format("服务端不使用 TLS（%s）", reasonText(err));
  } else if (eof || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    why = "服务端不使用 TLS（握手未完成，连接已被关闭）";
  } else if (err != 0) {
    why = reasonText(err);
  } else {
    why = sysText.empty() ? "连接中断" : sysText;
  }
  return "TLS 握手失败：" + why;
}

}  // namespace kestrune
