#include "support/tls_terminator.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/strfmt.h"
#include "support/tls_certs.h"

namespace kestrune::test {

namespace {

// Whether the kernel has a listening TCP socket on address:port (its table
// prints the address as the 32-bit number it stores, in hexadecimal).
bool Listening(const std::string& address, int port) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  char want[32];
  std::snprintf(want, sizeof want, "%08X:%04X", a.s_addr, unsigned(port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

}  // namespace

TlsTerminator::TlsTerminator(std::vector<TerminatorBind> binds) : binds_(std::move(binds)) {
  for (auto& b : binds_) {
    if (b.port == 0) b.port = FreePort();
  }
}

TlsTerminator::~TlsTerminator() {
  stop();
}

std::string TlsTerminator::Program() {
  for (const char* path : {"/usr/sbin/haproxy", "/usr/local/sbin/haproxy"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

::testing::AssertionResult TlsTerminator::start() {
  stop();
  if (dir_.empty()) dir_ = MakeTempDir();
  // Three keys per file: haproxy wants at least as many as it keeps for
  // decrypting. Made once, so that a restart resumes the sessions of before.
  for (size_t i = 0; i < binds_.size(); ++i) {
    const std::string file = ticketFile(i);
    if (binds_[i].pem.empty() || ::access(file.c_str(), F_OK) == 0) continue;
    std::string why;
    if (!RunShell("for i in 1 2 3; do openssl rand 80 | openssl base64 -A; echo; done > \"$1\"",
                  file, &why)) {
      return ::testing::AssertionFailure() << "no ticket keys: " << why;
    }
  }
  // The log line is written once the connection to the server is made, which
  // for a TLS bind is after the handshake: the tests read from it whether
  // the session was resumed and whether a client certificate came.
  std::ostringstream cfg;
  cfg << "global\n"
      << "    log stdout format raw local0 info\n"
      << "    nbthread 1\n"
      << "defaults\n"
      << "    mode tcp\n"
      << "    log global\n"
      << "    option logasap\n"
      << "    log-format \"%ft resumed=%[ssl_fc_is_resumed] clientcert=%[ssl_c_used]\"\n"
      << "    timeout connect 10s\n"
      << "    timeout client 1h\n"
      << "    timeout server 1h\n";
  for (size_t i = 0; i < binds_.size(); ++i) {
    const TerminatorBind& b = binds_[i];
    cfg << "listen kestrune-" << (b.name.empty() ? std::to_string(i) : b.name) << "\n"
        << "    bind " << b.address << ":" << b.port;
    if (!b.pem.empty()) cfg << " ssl crt " << b.pem << " tls-ticket-keys " << ticketFile(i);
    if (!b.pem.empty() && !b.clientCa.empty()) {
      cfg << " ca-file " << b.clientCa << " verify required";
    }
    cfg << "\n    server kestrune 127.0.0.1:" << b.target << "\n";
  }
  config_ = cfg.str();
  const std::string path = dir_ + "/haproxy.cfg";
  std::ofstream(path, std::ios::trunc) << config_;

  proc_ = std::make_unique<Process>(Program(), std::vector<std::string>{"-db", "-f", path});
  for (int i = 0; i < 200; ++i) {
    bool all = true;
    for (const auto& b : binds_) all = all && Listening(b.address, b.port);
    if (all) return ::testing::AssertionSuccess();
    if (!proc_->running()) break;
    std::this_thread::sleep_for(25ms);
  }
  return ::testing::AssertionFailure() << "haproxy did not come up:\n" << config_ << output();
}

std::string TlsTerminator::ticketFile(size_t bind) const {
  return binds_[bind].ownTickets ? Format("%s/tickets-%d.key", dir_, int64_t(bind))
                                 : dir_ + "/tickets.key";
}

void TlsTerminator::stop() {
  if (!proc_) return;
  proc_->signal(SIGKILL);
  proc_->wait();
}

std::string TlsTerminator::output() const {
  return proc_ ? proc_->out() + proc_->err() : "";
}

size_t TlsTerminator::count(std::string_view needle) const {
  return proc_ ? proc_->countStdout(needle) : 0;
}

}  // namespace kestrune::test
