/*
 * Launches the test server binary as a child process, reads its three ports from the ready line it
 * prints, and then drives it over one TCP admin connection. Most methods build a command line and
 * hand it to isOk or payload, which both go through command to send it and read one answer line
 * under a mutex. Answers are matched to commands by order alone, so when one is missed the
 * connection is replaced and the buffered bytes are dropped. The free functions at the end write a
 * client configuration aimed at such a server and start the client binary on it.
 */
#include "support/testserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <fstream>
#include <regex>
#include <thread>

#include "json/json_bind.h"
#include "json/json_writer.h"
#include "support/netns_scope.h"

namespace kestrune::test {

namespace {

using Clock = std::chrono::steady_clock;

// How much longer than the server's own limit the fixture waits for an
// answer to a waiting command.
constexpr auto kAnswerSlack = 5s;

std::string quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Text that does not parse or is no array gives an empty vector, and elements that are not strings
// are skipped. A failed command therefore looks the same to the caller as an empty list.
std::vector<std::string> stringArray(const std::string& json) {
  std::vector<std::string> out;
  boost::json::value v;
  if (ParseJson(json, v) || !v.is_array()) return out;
  for (const auto& el : v.as_array()) {
    if (el.is_string()) out.emplace_back(el.as_string());
  }
  return out;
}

// send may take only part of the data, so the loop continues with the rest. MSG_NOSIGNAL turns a
// write to a closed connection into an error return; without it SIGPIPE would end the whole test
// process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TestServer::TestServer(std::vector<std::string> extra, std::string netns)
    : netns_(std::move(netns)) {
  std::vector<std::string> args = {"--control-port", "0", "--data-port", "0", "--admin-port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  {
    // The block limits the InNetns object to the launch, so the waits below run after it is gone.
    InNetns in(netns_);
    proc_ = std::make_unique<Process>(KESTRUNE_TESTSERVER_BIN, args);
  }
  if (!proc_->waitStdout("testserver ready", 10s)) {
    ADD_FAILURE() << "test server did not start:\n" << proc_->out() << proc_->err();
    return;
  }
  // The whole line, up to its line feed, so that no port number is cut short.
  std::smatch m;
  std::string out = proc_->out();
  static const std::regex ready(R"(testserver ready control=(\d+) data=(\d+) admin=(\d+)\n)");
  // waitStdout returns as soon as the first words are there, possibly before the ports. This polls
  // for the rest, 200 times 10 ms or about two seconds. The match refers into `out`, which must
  // not change afterwards; the loop ends before it would be assigned again.
  for (int i = 0; i < 200 && !std::regex_search(out, m, ready); ++i) {
    std::this_thread::sleep_for(10ms);
    out = proc_->out();
  }
  if (m.empty()) {
    ADD_FAILURE() << "unreadable ready line:\n" << out;
    return;
  }
  control_ = std::stoi(m[1]);
  data_ = std::stoi(m[2]);
  adminPort_ = std::stoi(m[3]);
  if (!connectAdmin()) ADD_FAILURE() << "cannot connect to the admin port " << adminPort_;
}

// proc_ is destroyed after this body, and that kills a server that still runs.
TestServer::~TestServer() {
  if (admin_ >= 0) ::close(admin_);
}

// Replaces the admin connection. Bytes in pending_ belong to the old one and would be taken for
// the next answer, so they go too. It must not lock mu_, because command calls it with that mutex
// held.
bool TestServer::connectAdmin() {
  if (admin_ >= 0) ::close(admin_);
  pending_.clear();
  {
    // A socket stays in the network namespace it was created in, so the connect below reaches that
    // namespace's loopback although the block has ended.
    InNetns in(netns_);
    admin_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (admin_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(adminPort_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(admin_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(admin_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(admin_);
    // -1 stands for not connected: ok() turns false and the next command tries to connect again.
    admin_ = -1;
    return false;
  }
  return true;
}

// The mutex is held from the write until the answer is complete, so threads cannot take each
// other's answers. Failures come back as text starting with "err ", which lets callers look at the
// prefix alone.
std::string TestServer::command(std::string_view line, std::chrono::milliseconds limit) {
  std::lock_guard lk(mu_);
  if (admin_ < 0 && !connectAdmin()) return "err admin socket closed";
  std::string req(line);
  req += '\n';
  if (!writeAll(admin_, req)) {
    // The failed command is not sent again; the new connection serves the next one.
    connectAdmin();
    return "err admin write failed";
  }
  // One deadline covers the whole answer, so an answer arriving in pieces does not extend the
  // wait.
  auto deadline = Clock::now() + limit;
  size_t nl;
  while ((nl = pending_.find('\n')) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{admin_, POLLIN, 0};
    // With no time left, r becomes 0 without a poll and counts as a timeout. A negative time
    // passed to poll would wait without end.
    int r = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (r < 0 && errno == EINTR) continue;
    char buf[65536];
    ssize_t n = r > 0 ? ::read(admin_, buf, sizeof buf) : -1;
    if (n <= 0) {
      // The answer may still come later; a fresh connection keeps the next
      // command from reading it.
      connectAdmin();
      return r == 0 ? "err admin answer timed out" : "err admin socket closed";
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  // With "ok 3\nok" in pending_, nl is 4: the answer is "ok 3" and the second "ok" stays for the
  // next call.
  std::string answer = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  return answer;
}

bool TestServer::isOk(std::string_view line, std::chrono::milliseconds limit) {
  std::string a = command(line, limit);
  return a == "ok" || a.rfind("ok ", 0) == 0;
}

// "ok 7" gives "7". A bare "ok" and an error both give "", so callers cannot tell these two apart.
std::string TestServer::payload(std::string_view line) {
  std::string a = command(line);
  return a.rfind("ok ", 0) == 0 ? a.substr(3) : "";
}

// The server gets the limit in milliseconds and the local wait is 5 s longer: 10s sends 10000 and
// waits up to 15 s. The server's own timeout answer can thus arrive before command gives up and
// reconnects.
std::optional<std::string> TestServer::waitMessage(std::string_view type,
                                                   std::chrono::milliseconds limit) {
  std::string a = command("wait " + std::string(type) + " " + std::to_string(limit.count()),
                          limit + kAnswerSlack);
  if (a.rfind("ok ", 0) != 0) return std::nullopt;
  return a.substr(3);
}

// -1 means that no number came back, which keeps a failed command distinct from a count of 0.
int TestServer::count(std::string_view type) {
  std::string p = payload("count " + std::string(type));
  return p.empty() ? -1 : std::stoi(p);
}

std::vector<std::string> TestServer::lines() {
  return stringArray(payload("lines"));
}

std::optional<std::string> TestServer::lastHeartbeat() {
  std::string p = payload("heartbeat");
  if (p.empty()) return std::nullopt;
  return p;
}

std::vector<std::string> TestServer::dataChannels() {
  return stringArray(payload("datachans"));
}

int TestServer::connections() {
  std::string p = payload("conns");
  return p.empty() ? -1 : std::stoi(p);
}

bool TestServer::waitConnections(int n, std::chrono::milliseconds limit) {
  return isOk("waitconns " + std::to_string(n) + " " + std::to_string(limit.count()),
              limit + kAnswerSlack);
}

bool TestServer::waitClosed(std::chrono::milliseconds limit) {
  return isOk("waitclosed " + std::to_string(limit.count()), limit + kAnswerSlack);
}

bool TestServer::send(std::string_view line) {
  return isOk("send " + std::string(line));
}

// Two hex digits per byte let a line feed travel as "0a" inside a line-based command. The bytes
// are read as unsigned char so that values from 0x80 up do not give a negative index.
bool TestServer::sendBytes(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string cmd = "sendhex ";
  for (unsigned char c : bytes) {
    cmd += hex[c >> 4];
    cmd += hex[c & 15];
  }
  return isOk(cmd);
}

bool TestServer::sendSplit(std::string_view line, int parts, std::chrono::milliseconds pause) {
  // The time allowed grows with the pauses: 4 parts with 50 ms give 200 ms plus the slack.
  auto total = pause * parts;
  return isOk("split " + std::to_string(parts) + " " + std::to_string(pause.count()) + " " +
                  std::string(line),
              total + kAnswerSlack);
}

// The elements are joined unquoted, so each must already be valid JSON; an empty vector sends
// "[]".
bool TestServer::sendMerged(const std::vector<std::string>& jsonLines) {
  std::string arr = "[";
  for (size_t i = 0; i < jsonLines.size(); ++i) arr += (i ? "," : "") + jsonLines[i];
  return isOk("merge " + arr + "]");
}

bool TestServer::reload(std::string_view tunnelsJson) {
  return isOk("reload " + std::string(tunnelsJson));
}

bool TestServer::kick(std::string_view reason) {
  return isOk("kick " + std::string(reason));
}

std::optional<TestServer::Tap> TestServer::newConn(std::string_view tunnel, std::string_view connId,
                                                   bool udp, std::string_view target) {
  std::string fields = "{\"tunnel\":" + quoted(tunnel);
  if (!connId.empty()) fields += ",\"connId\":" + quoted(connId);
  if (udp) fields += ",\"udp\":true";
  if (!target.empty()) fields += ",\"target\":" + quoted(target);
  fields += "}";
  // An answer payload of "40123 abc" becomes port 40123 and connId "abc". A failed command leaves
  // no space to find and gives nullopt.
  std::string p = payload("newconn " + fields);
  size_t space = p.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return Tap{std::stoi(p.substr(0, space)), p.substr(space + 1)};
}

std::map<std::string, int> TestServer::publicPorts() {
  std::map<std::string, int> out;
  boost::json::value v;
  if (ParseJson(payload("ports"), v) || !v.is_object()) return out;
  for (const auto& [k, port] : v.as_object()) {
    if (port.is_int64()) out[std::string(k)] = static_cast<int>(port.as_int64());
  }
  return out;
}

// Asks the server anew on each call. A failed query gives an empty map, so it also ends in -1.
int TestServer::publicPort(const std::string& tunnel) {
  auto ports = publicPorts();
  auto it = ports.find(tunnel);
  return it == ports.end() ? -1 : it->second;
}

bool TestServer::dropControl() {
  return isOk("drop");
}
bool TestServer::resetControl() {
  return isOk("reset");
}
bool TestServer::repeat(int n, std::string_view line) {
  return isOk("repeat " + std::to_string(n) + " " + std::string(line));
}
bool TestServer::burst(int n, std::string_view newConnJson) {
  return isOk("burst " + std::to_string(n) + " " + std::string(newConnJson));
}
bool TestServer::stall() {
  return isOk("stall");
}
bool TestServer::resume() {
  return isOk("resume");
}
bool TestServer::setAuthReply(std::string_view mode) {
  return isOk("authreply " + std::string(mode));
}
bool TestServer::setCodes(const std::vector<std::string>& codes) {
  std::string cmd = "codes";
  for (const auto& c : codes) cmd += " " + c;
  return isOk(cmd);
}

bool TestServer::setTarget(std::string_view tunnel, std::string_view target) {
  return isOk("target " + std::string(tunnel) + " " + std::string(target));
}

Config ClientConfigFor(const TestServer& server) {
  Config c = defaultConfig();
  c.ServerAddr = "127.0.0.1";
  c.AccessCode = "test-code";
  c.ControlPort = server.controlPort();
  c.DataPort = server.dataPort();
  c.ClientName = "test-client";
  c.LocalWebPort = FreePort();
  return c;
}

void WriteClientConfig(const std::string& dir, const Config& cfg) {
  // The temporary stream is closed at the end of the statement, so the file is written out before
  // a client is started on it.
  std::ofstream(dir + "/config.json", std::ios::binary | std::ios::trunc) << ConfigDocument(cfg);
}

std::unique_ptr<Process> ClientProcess(std::vector<std::string> args, std::vector<std::string> env,
                                       std::string cwd) {
  // Placed first so that a KESTRUNE_TEST_TIMING from the caller comes later in the list and wins.
  env.insert(env.begin(), std::string("KESTRUNE_TEST_TIMING=") + kTestTiming);
  return std::make_unique<Process>(KESTRUNE_CLIENT_BIN, std::move(args), std::move(env),
                                   std::move(cwd));
}

std::unique_ptr<Process> StartClient(const std::string& dir, std::vector<std::string> extra,
                                     std::vector<std::string> env) {
  std::vector<std::string> args = {"-dir", dir, "-no-web"};
  args.insert(args.end(), extra.begin(), extra.end());
  return ClientProcess(std::move(args), std::move(env));
}

TestClient StartClientFor(const TestServer& server, std::vector<TunnelDef> tunnels,
                          std::vector<std::string> extra) {
  TestClient c;
  c.dir = MakeTempDir();
  Config cfg = ClientConfigFor(server);
  cfg.Tunnels = std::move(tunnels);
  // The configuration has to be in the directory before the client starts there.
  WriteClientConfig(c.dir, cfg);
  c.proc = StartClient(c.dir, std::move(extra));
  return c;
}

}  // namespace kestrune::test
