/*
 * Brings up the relay columns that reach their server over TLS and reads back how many handshakes
 * were full, resumed or failed. For each column the constructor gives MakeClientVia a callback
 * that starts a terminator before the fake server it is handed and returns a ServerPath with the
 * ports to dial; the stunnel column puts a stunnel in between. A step that fails leaves its column
 * null, and relays() and resumption() skip it. The counts are asked of the running processes, so
 * resumption() has to be called while they are up.
 */
#include "tls_rows.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sock.h"

namespace bench {

namespace {

// The client with serverTLS on, through the terminator: it dials its TLS
// ports, announced as the server's own.
class TlsPath : public ServerPath {
 public:
  TlsPath(std::shared_ptr<TlsFront> front, const TlsFiles& files)
      : front_(std::move(front)), ca_(files.ca()) {}
  int controlPort() const override { return front_->controlPort; }
  int dataPort() const override { return front_->dataPort; }
  // The fragment starts with a comma because it continues a JSON object that already has a member.
  std::string config() const override {
    return ",\"serverTLS\":true,\"serverTLSName\":\"" + std::string(kTlsName) +
           "\",\"serverTLSCA\":\"" + ca_ + "\"";
  }

 private:
  std::shared_ptr<TlsFront> front_;
  std::string ca_;
};

// The plain client through stunnel to the terminator: it dials stunnel's
// control service, and the server announces stunnel's data service as its
// data port, since the plain client has no way to dial another.
class StunnelPath : public ServerPath {
 public:
  StunnelPath(std::shared_ptr<TlsFront> front, std::unique_ptr<Stunnel> stunnel)
      : front_(std::move(front)), stunnel_(std::move(stunnel)) {}
  int controlPort() const override { return stunnel_->controlPort; }
  int dataPort() const override { return stunnel_->dataPort; }
  // Names stunnel so that its CPU can be charged to this column; the terminator stands for the
  // server's side and is left out.
  std::vector<int> pids() const override { return {stunnel_->pid()}; }

 private:
  std::shared_ptr<TlsFront> front_;
  // Declared after front_, so it is destroyed before this reference to the terminator is dropped.
  std::unique_ptr<Stunnel> stunnel_;
};

// The body of GET `path` on the client's console.
std::string Get(int port, const std::string& path) {
  const int fd = ConnectTCP(port);
  if (fd < 0) return {};
  // "Connection: close" makes the console end the stream, which is what finishes the read loop
  // below.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  std::string out;
  if (WriteAll(fd, req.data(), req.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  }
  CloseFd(fd);
  const size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : out.substr(body + 4);
}

// kestrune_tls_handshakes_total by result, from the client's /metrics.
std::optional<TlsCounts> ClientHandshakes(Relay& client) {
  std::istringstream metrics(Get(ConsolePortOf(client), "/metrics"));
  const std::string family = "kestrune_tls_handshakes_total{result=\"";
  TlsCounts c;
  bool any = false;
  for (std::string line; std::getline(metrics, line);) {
    if (line.rfind(family, 0) != 0) continue;
    // In `kestrune_tls_handshakes_total{result="full"} 12` the result lies between the prefix and
    // `"}`; atoll starts two characters past `end`, skips the space and gives 12.
    const size_t end = line.find("\"}", family.size());
    if (end == std::string::npos) continue;
    const std::string result = line.substr(family.size(), end - family.size());
    const long long n = std::atoll(line.c_str() + end + 2);
    if (result == "full") c.full = n;
    if (result == "resumed") c.resumed = n;
    if (result == "failed") c.failed = n;
    any = true;
  }
  // A counter present with value 0 is a reading; no matching line at all is none, and the report
  // then says "not read".
  if (!any) return std::nullopt;
  return c;
}

}  // namespace

TlsRows::TlsRows(const Targets& t, const TlsRowsOptions& o) {
  if (o.haproxy.empty() || o.openssl.empty()) return;
  files_ = TlsFiles::Make(o.openssl);
  if (!files_) return;
  tls_ = MakeClientVia(t, o.client, kTlsClient, [&](const FakeServer& server) {
    // Kept in the member from inside the callback, as the terminator needs the server passed in.
    // It may stay set although tls_ ends up null, hence the double test in resumption().
    tlsFront_ = TlsFront::Start(o.haproxy, *files_, server);
    return tlsFront_ ? std::make_unique<TlsPath>(tlsFront_, *files_) : nullptr;
  });
  if (!tls_) std::fprintf(stderr, "the client with TLS through haproxy did not come up\n");
  if (o.stunnel.empty()) return;
  // The return type is spelled out because `nullptr` and make_unique would deduce different ones.
  // A terminator of its own keeps this column's handshakes apart from the other's.
  stunnel_ = MakeClientVia(t, o.client, kStunnel,
                           [&](const FakeServer& server) -> std::unique_ptr<ServerPath> {
                             stunnelFront_ = TlsFront::Start(o.haproxy, *files_, server);
                             if (!stunnelFront_) return nullptr;
                             auto s = Stunnel::Start(o.stunnel, *files_, *stunnelFront_);
                             if (!s) return nullptr;
                             return std::make_unique<StunnelPath>(stunnelFront_, std::move(s));
                           });
  if (!stunnel_) std::fprintf(stderr, "the client through stunnel and haproxy did not come up\n");
}

TlsRows::~TlsRows() = default;

std::vector<Relay*> TlsRows::relays() const {
  std::vector<Relay*> out;
  if (tls_) out.push_back(tls_.get());
  if (stunnel_) out.push_back(stunnel_.get());
  return out;
}

Resumption TlsRows::resumption() const {
  Resumption r;
  if (tls_) r.client = ClientHandshakes(*tls_);
  if (tls_ && tlsFront_) r.tlsFront = tlsFront_->handshakes();
  if (stunnel_ && stunnelFront_) r.stunnelFront = stunnelFront_->handshakes();
  return r;
}

}  // namespace bench
