// The client built for another architecture, run under user-mode emulation
// against the native test server on loopback: it starts, connects,
// registers a TCP and a UDP tunnel, forwards a stream and a datagram, answers
// its console, reads its configuration again on SIGHUP, and stops cleanly on
// SIGTERM with its configuration intact.
// KESTRUNE_CROSS_CLIENT names the binary and KESTRUNE_CROSS_EMULATOR the
// emulator (empty: run it directly). The container image runs the same test
// through a stand-in for the emulator: KESTRUNE_CROSS_SEEN_DIR is then the
// data directory as the client sees it, and KESTRUNE_CROSS_HEALTH a health
// check command that must pass while the client is online.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "console_http_client.h"
#include "forward_fixture.h"
#include "named_root.h"

namespace kestrune::test {
namespace {

// `name` as found on PATH, the way a shell would run it.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (name.find('/') != std::string::npos || !path) return name;
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return name;
}

// FNV-1a over a stream, fed piece by piece.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void take(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
};

TEST(CrossSmoke, EmulatedClientForwardsAnswersAndStopsCleanly) {
  const char* bin = std::getenv("KESTRUNE_CROSS_CLIENT");
  if (!bin || !*bin) GTEST_SKIP() << "KESTRUNE_CROSS_CLIENT names no cross-built client";
  const char* emulator = std::getenv("KESTRUNE_CROSS_EMULATOR");
  // A static build runs in a root of its own, where the server's name comes
  // from /etc/hosts and the target's from a DNS server. First, while the
  // test has no thread: it moves into a network of its own.
  const char* root = std::getenv("QEMU_LD_PREFIX");
  NamedRoot names(root ? root : "");

  LocalTCP echo(Echo);
  UDPEcho udpEcho;
  ForwardRun run;
  ASSERT_TRUE(run.server.ok());
  run.client.dir = MakeTempDir();
  Config cfg = ClientConfigFor(run.server);
  cfg.Tunnels = {Tunnel("echo", "tcp", Local(echo.port)),
                 Tunnel("dns", "udp", Local(udpEcho.port))};
  if (names.ok()) {
    cfg.ServerAddr = NamedRoot::kHostsName;
    cfg.Tunnels[0].LocalAddr = std::string(NamedRoot::kDnsName) + ":" + std::to_string(echo.port);
  }
  WriteClientConfig(run.client.dir, cfg);
  const std::string configPath = run.client.dir + "/config.json";
  const char* seenDir = std::getenv("KESTRUNE_CROSS_SEEN_DIR");
  const std::string seenConfigPath =
      (seenDir && *seenDir ? std::string(seenDir) : run.client.dir) + "/config.json";
  const std::string before = ReadFile(configPath);

  std::vector<std::string> args = {"-dir", run.client.dir};
  std::string program = bin;
  if (emulator && *emulator) {
    args.insert(args.begin(), program);
    program = OnPath(emulator);
  }
  run.client.proc = std::make_unique<Process>(
      program, args,
      std::vector<std::string>{"KESTRUNE_QUIET=",
                               std::string("KESTRUNE_TEST_TIMING=") + kTestTiming});
  Process& client = *run.client.proc;
  // Emulation makes every step slow; the waits are generous.
  ASSERT_TRUE(run.server.waitMessage("register", 120s)) << client.out() << client.err();
  ASSERT_TRUE(Logged(client, "隧道 echo 注册成功", 60s));
  ASSERT_TRUE(Logged(client, "隧道 dns 注册成功", 60s));

  // 16 MiB through the TCP tunnel and back, compared by digest.
  auto pub = run.open("echo");
  ASSERT_TRUE(pub);
  timeval slow{120, 0};
  ::setsockopt(pub->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &slow, sizeof slow);
  constexpr size_t kTotal = 16 << 20;
  Digest sent, back;
  std::thread writer([&] {
    std::vector<uint8_t> chunk(64 << 10);
    boost::system::error_code ec;
    for (size_t off = 0; off < kTotal && !ec; off += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t((off + i) * 2654435761u >> 13);
      sent.take(chunk.data(), chunk.size());
      asio::write(*pub, asio::buffer(chunk), ec);
    }
  });
  size_t got = 0;
  std::vector<uint8_t> buf(64 << 10);
  boost::system::error_code ec;
  while (got < kTotal && !ec) {
    const size_t n = pub->read_some(asio::buffer(buf), ec);
    back.take(buf.data(), n);
    got += n;
  }
  writer.join();
  EXPECT_EQ(got, kTotal) << ec.message();
  EXPECT_EQ(back.h, sent.h);
  pub->close();
  if (names.ok()) {
    EXPECT_GT(names.answered(), 0) << "the target's name was not asked of the DNS server";
  }

  // A datagram through the UDP tunnel and back.
  auto dgram = run.open("dns", "", true);
  ASSERT_TRUE(dgram);
  ::setsockopt(dgram->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &slow, sizeof slow);
  const std::vector<uint8_t> payload = {'p', 'i', 'n', 'g', 0, 255, 7};
  WriteFrame(*dgram, payload);
  const auto answer = ReadFrame(*dgram);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, payload);
  dgram->close();

  ConsoleHttp console("127.0.0.1", cfg.LocalWebPort);
  const auto health = console.send("GET", "/healthz");
  EXPECT_EQ(health.status, 200u) << health.body;
  const auto status = console.send("GET", "/api/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_NE(status.body.find("\"echo\""), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("\"dns\""), std::string::npos) << status.body;
  if (const char* health = std::getenv("KESTRUNE_CROSS_HEALTH"); health && *health) {
    EXPECT_EQ(std::system(health), 0) << health;
  }

  // SIGHUP reads the configuration again and keeps running.
  client.signal(SIGHUP);
  EXPECT_TRUE(Logged(client, "已重新读取配置文件 " + seenConfigPath, 60s)) << client.out();

  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(60s), 0) << client.out() << client.err();
  EXPECT_EQ(ReadFile(configPath), before);
}

}  // namespace
}  // namespace kestrune::test
