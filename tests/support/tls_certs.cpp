/*
 * Makes a set of test certificates by running one openssl script in a fresh temp directory, and
 * hands out their paths. The first call of Certs runs Make, which fills in the paths only after
 * the script has exited with 0 and otherwise leaves the reason in `error`. RunShell carries both
 * this script and the pin calculation, turning a bash run into its output or nothing.
 */
#include "support/tls_certs.h"

#include <unistd.h>

#include "support/process.h"

namespace kestrune::test {

namespace {

// Every certificate of the set, made in $1. `openssl ca` is used for the
// signed ones because it alone (in OpenSSL 3.0) takes a start date, which
// the expired and the not-yet-valid certificates need; its database and
// serial file stay in the directory.
constexpr const char* kMakeAll = R"(set -e
cd "$1"
cat > openssl.cnf <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[name_ext]
subjectAltName = DNS:tunnel.test
extendedKeyUsage = serverAuth
[ip_ext]
subjectAltName = IP:127.0.0.1
extendedKeyUsage = serverAuth
[self_ext]
basicConstraints = critical, CA:FALSE
subjectAltName = DNS:self-signed.test
extendedKeyUsage = serverAuth
[client_ext]
extendedKeyUsage = clientAuth
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
EOF
: > index.txt
echo 1000 > serial
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
authority() {
  key "$1"
  openssl req -x509 -config openssl.cnf -extensions ca_ext -key "$1.key" -out "$1.crt" \
    -days 3650 -subj "/CN=$2"
}
# leaf FILE CN ISSUER EXTENSIONS [dates...]
leaf() {
  file=$1 cn=$2 issuer=$3 ext=$4
  shift 4
  key "$file"
  openssl req -new -config openssl.cnf -key "$file.key" -out "$file.csr" -subj "/CN=$cn"
  openssl ca -batch -notext -config openssl.cnf -cert "$issuer.crt" -keyfile "$issuer.key" \
    -in "$file.csr" -out "$file.crt" -extfile openssl.cnf -extensions "$ext" "$@" 2>/dev/null
  cat "$file.crt" "$file.key" > "$file.pem"
}
authority ca kestrune-test-ca
authority other-ca kestrune-other-ca
authority client-ca kestrune-client-ca
leaf name tunnel.test ca name_ext -days 365
leaf ip 127.0.0.1 ca ip_ext -days 365
leaf expired tunnel.test ca name_ext -startdate 20200101000000Z -enddate 20200201000000Z
leaf not-yet-valid tunnel.test ca name_ext -startdate 20900101000000Z -enddate 20910101000000Z
leaf client test-client client-ca client_ext -days 365
leaf stray-client test-client other-ca client_ext -days 365
key self-signed
openssl req -x509 -config openssl.cnf -extensions self_ext -key self-signed.key \
  -out self-signed.crt -days 365 -subj /CN=kestrune-self-signed
cat self-signed.crt self-signed.key > self-signed.pem
)";

// Only joins names and does not look at the disk: "/tmp/x" and "ip" give /tmp/x/ip.crt, .key and
// .pem. `base` must be a name for which the script writes all three files.
CertFiles FilesOf(const std::string& dir, const std::string& base) {
  const std::string p = dir + "/" + base;
  return {p + ".crt", p + ".key", p + ".pem"};
}

TestCerts Make() {
  TestCerts c;
  if (OpensslPath().empty()) {
    c.error = "openssl is not installed";
    return c;
  }
  c.dir = MakeTempDir();
  // The script runs under set -e, so a failing step ends it with a non-zero status. RunShell
  // leaves `error` alone on success, and it stays empty.
  if (!RunShell(kMakeAll, c.dir, &c.error)) {
    c.error = "making the test certificates failed: " + c.error;
    return c;
  }
  c.ca = c.dir + "/ca.crt";
  c.otherCa = c.dir + "/other-ca.crt";
  c.clientCa = c.dir + "/client-ca.crt";
  c.name = FilesOf(c.dir, "name");
  c.ip = FilesOf(c.dir, "ip");
  c.expired = FilesOf(c.dir, "expired");
  c.notYetValid = FilesOf(c.dir, "not-yet-valid");
  c.selfSigned = FilesOf(c.dir, "self-signed");
  c.client = FilesOf(c.dir, "client");
  c.strayClient = FilesOf(c.dir, "stray-client");
  return c;
}

}  // namespace

// Looks at two fixed places, not at PATH, and takes the first that this process may execute.
std::string OpensslPath() {
  for (const char* path : {"/usr/bin/openssl", "/usr/local/bin/openssl"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// Initialisation of a local static runs once even when threads call together. A failed set is kept
// as well, so later calls return the same `error` without another try.
const TestCerts& Certs() {
  static const TestCerts certs = Make();
  return certs;
}

// The pipeline extracts the public key, converts it to DER, hashes it and encodes the 32 bytes as
// 44 base64 characters, so a pin has 52 with its prefix. The path is passed as $1 and quoted, so
// spaces in it do no harm.
std::string PinOf(const std::string& certPath) {
  auto out = RunShell(
      "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform DER"
      " | openssl dgst -sha256 -binary | base64",
      certPath);
  if (!out) return "";
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return out->empty() ? "" : "sha256//" + *out;
}

std::optional<std::string> RunShell(const std::string& script, const std::string& arg,
                                    std::string* why) {
  // bash for pipefail, so that a failing openssl in the middle of a
  // pipeline fails the whole (Debian 12's dash lacks it).
  Process sh("/bin/bash", {"-c", "set -o pipefail\n" + script, "sh", arg});
  // In the arguments above, "sh" becomes $0, which makes `arg` $1. After 60 s wait gives -1, which
  // is reported like a failed exit status, and the destructor of `sh` kills a shell that still
  // runs.
  const int status = sh.wait(60s);
  if (status == 0) return sh.out();
  if (why) *why = "exit status " + std::to_string(status) + ": " + sh.err();
  return std::nullopt;
}

}  // namespace kestrune::test
