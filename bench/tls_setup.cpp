/*
 * Creates what the TLS measurements run through: certificates made by openssl, a haproxy that
 * terminates TLS and a stunnel that starts it. The inputs fix the order: TlsFiles::Make first,
 * then TlsFront::Start with those files and a fake server's ports, then Stunnel::Start with the
 * files and the front's ports. Each object owns a temporary directory, and both Start functions
 * wait until their process listens. Readiness is read from /proc and the counts from haproxy's
 * stats socket, so the harness adds no handshakes of its own to them.
 */
#include "tls_setup.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "child.h"
#include "fake_server.h"
#include "sock.h"

namespace bench {

namespace {

// A file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Whether something listens on 127.0.0.1:port, from /proc/net/tcp: a
// connection to a TLS port would itself count as a handshake there.
bool Listening(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(port));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, addr, remote, state;
    // State 0A is LISTEN. The test is needed because accepted connections show the same local
    // address and port in rows of their own.
    if (f >> slot >> addr >> remote >> state && addr == local && state == "0A") return true;
  }
  return false;
}

bool WaitListeningQuietly(std::initializer_list<int> ports) {
  // Up to 250 rounds with 20 ms between them, so about five seconds; all ports must be listening
  // in the same round.
  for (int i = 0; i < 250; ++i) {
    bool all = true;
    for (int p : ports) all = all && Listening(p);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Everything a unix socket answers to one line.
std::string AskUnix(const std::string& path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte is held back and a{} zeroed the rest, so the path stays NUL-terminated.
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      WriteAll(fd, line.data(), line.size())) {
    char buf[4096];
    // Ends when the peer closes, as haproxy does on its stats socket after answering a single
    // command.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  }
  CloseFd(fd);
  return out;
}

// Empty cells are kept so that positions match the header's, but a trailing comma adds none:
// "a,,b," gives "a", "" and "b".
std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> cells;
  std::istringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
  return cells;
}

}  // namespace

std::unique_ptr<TlsFiles> TlsFiles::Make(const std::string& openssl) {
  // Owned from the start, so that a failing step below also removes the directory through the
  // destructor.
  std::unique_ptr<TlsFiles> f(new TlsFiles);
  f->dir_ = TempDir();
  const std::string d = f->dir_, log = d + "/openssl.log";
  const std::string ec = "ec_paramgen_curve:prime256v1";
  WriteFile(d + "/server.ext",
            "subjectAltName=DNS:" + std::string(kTlsName) +
                ",IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n");
  // The order matters: the CA, then the server's key and request, then the signing, which reads
  // the output of both. -nodes leaves the keys without a passphrase, as nobody is there to type
  // one. The extensions come from server.ext through -extfile.
  const std::vector<std::vector<std::string>> steps{
      {openssl,   "req",
       "-x509",   "-newkey",
       "ec",      "-pkeyopt",
       ec,        "-nodes",
       "-keyout", d + "/ca.key",
       "-out",    d + "/ca.pem",
       "-subj",   "/CN=kestrune-bench-ca",
       "-days",   "2",
       "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
       d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=" + std::string(kTlsName)},
      {openssl, "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
       d + "/ca.key", "-CAserial", d + "/ca.srl", "-CAcreateserial", "-days", "2", "-extfile",
       d + "/server.ext", "-out", d + "/server.crt"},
  };
  for (const auto& step : steps) {
    if (!RunToEnd(step, log)) {
      // step[1] is the openssl subcommand, "req" or "x509".
      std::fprintf(stderr, "openssl %s failed:\n%s", step[1].c_str(), Read(log).c_str());
      return nullptr;
    }
  }
  WriteFile(f->serverPem(), Read(d + "/server.crt") + Read(d + "/server.key"));
  return f;
}

TlsFiles::~TlsFiles() {
  // With an error_code remove_all reports a failed removal there instead of throwing out of a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<TlsFront> TlsFront::Start(const std::string& haproxy, const TlsFiles& files,
                                          const FakeServer& server) {
  std::unique_ptr<TlsFront> f(new TlsFront);
  f->dir_ = TempDir();
  f->controlPort = FreePort();
  f->dataPort = FreePort();
  // One bind line for both ports, sorted to the server's by the port dialled:
  // they share its TLS context and so the keys of its session tickets, and
  // a session begun on either port resumes on the other. (tls-ticket-keys on
  // two bind lines shares the keys too, but haproxy 2.6 then refuses every
  // ticket it issued on a resumed TLS 1.3 connection, and a client offering
  // its newest ticket pays a full handshake on every other data channel.)
  const std::string control = std::to_string(f->controlPort);
  // TCP mode passes the decrypted bytes on without parsing them, and the hour-long timeouts keep
  // idle connections from being cut during a run. Level "user" is enough for the "show stat" that
  // handshakes() sends.
  WriteFile(f->dir_ + "/haproxy.cfg",
            "global\n  maxconn 6000\n  stats socket " + f->dir_ +
                "/stats.sock mode 600 level user\n"
                "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n"
                "  timeout server 1h\n"
                "frontend tls\n  bind 127.0.0.1:" +
                control + ",127.0.0.1:" + std::to_string(f->dataPort) + " ssl crt " +
                files.serverPem() + "\n  use_backend control if { dst_port " + control +
                " }\n  default_backend data\n"
                "backend control\n  server s 127.0.0.1:" +
                std::to_string(server.controlPort) +
                "\nbackend data\n  server s 127.0.0.1:" + std::to_string(server.dataPort) + "\n");
  // -db keeps haproxy in the foreground, so the pid held by Child stays that of the proxy.
  f->child_ = std::make_unique<Child>(
      std::vector<std::string>{haproxy, "-db", "-f", f->dir_ + "/haproxy.cfg"});
  // The pid is tested first, so a failed start does not sit out the five seconds.
  if (f->child_->pid() <= 0 || !WaitListeningQuietly({f->controlPort, f->dataPort})) return nullptr;
  return f;
}

TlsFront::~TlsFront() {
  // The process is let go before the directory with its configuration and stats socket is removed.
  child_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::optional<TlsCounts> TlsFront::handshakes() const {
  std::istringstream stat(AskUnix(dir_ + "/stats.sock", "show stat\n"));
  std::string line;
  // The first line must be the header, "# " and the column names; an empty answer from AskUnix
  // ends here too. Dropping the two characters lets the first name match.
  if (!std::getline(stat, line) || line.rfind("# ", 0) != 0) return std::nullopt;
  const auto head = SplitCsv(line.substr(2));
  // Columns are found by name, not by a fixed position. An unknown name gives head.size(), which
  // `at` reads as 0 in a row without such a cell.
  auto column = [&](const std::string& name) {
    for (size_t i = 0; i < head.size(); ++i) {
      if (head[i] == name) return i;
    }
    return head.size();
  };
  const size_t kind = column("svname"), full = column("ssl_sess"),
               resumed = column("ssl_reused_sess"), failed = column("ssl_failed_handshake");
  TlsCounts c;
  bool any = false;
  while (std::getline(stat, line)) {
    const auto cells = SplitCsv(line);
    auto at = [&](size_t i) {
      return i < cells.size() && !cells[i].empty() ? std::stoll(cells[i]) : 0;
    };
    // Only frontend rows are summed; the backend and server rows describe the same connections
    // again.
    if (kind >= cells.size() || cells[kind] != "FRONTEND") continue;
    c.full += at(full);
    c.resumed += at(resumed);
    c.failed += at(failed);
    any = true;
  }
  if (!any) return std::nullopt;
  return c;
}

std::unique_ptr<Stunnel> Stunnel::Start(const std::string& stunnel, const TlsFiles& files,
                                        const TlsFront& front) {
  std::unique_ptr<Stunnel> s(new Stunnel);
  s->dir_ = TempDir();
  s->controlPort = FreePort();
  s->dataPort = FreePort();
  // As its manual tunes a client for this: Nagle off on both sides, session
  // resumption left on (its default), in the foreground without a pid file,
  // and only errors logged (its default notices log every connection).
  std::string cfg =
      "foreground = yes\npid =\ndebug = 3\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
  for (const auto& [name, local, remote] :
       {std::tuple{"control", s->controlPort, front.controlPort},
        std::tuple{"data", s->dataPort, front.dataPort}}) {
    // "client = yes" makes a service accept plain connections and speak TLS on the way out.
    // verifyChain checks the certificate against the CA, checkHost its name, and sni is the name
    // sent.
    cfg += std::string("\n[") + name +
           "]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(local) +
           "\nconnect = 127.0.0.1:" + std::to_string(remote) + "\nCAfile = " + files.ca() +
           "\nverifyChain = yes\ncheckHost = " + kTlsName + "\nsni = " + kTlsName + "\n";
  }
  WriteFile(s->dir_ + "/stunnel.conf", cfg);
  s->child_ = std::make_unique<Child>(std::vector<std::string>{stunnel, s->dir_ + "/stunnel.conf"});
  if (s->child_->pid() <= 0 || !WaitListeningQuietly({s->controlPort, s->dataPort})) return nullptr;
  return s;
}

Stunnel::~Stunnel() {
  child_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int Stunnel::pid() const {
  // Start sets child_ on every object it returns, so there is no null test.
  return child_->pid();
}

}  // namespace bench
