// A test server and a real client aimed at it, for the control channel's
// tests (and the tunnel and log helpers the forwarding tests share). The
// client's log comes from its standard output.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/strfmt.h"
#include "support/testserver.h"

namespace kestrune::test {

inline TunnelDef Tunnel(std::string name, std::string type, std::string localAddr) {
  TunnelDef d;
  d.Name = std::move(name);
  d.Type = std::move(type);
  d.LocalAddr = std::move(localAddr);
  return d;
}

// Waits for a line of `client`'s standard output holding `text`; on failure
// the test reports what the client printed.
inline ::testing::AssertionResult Logged(Process& client, std::string_view text,
                                         std::chrono::milliseconds limit = 15s) {
  if (client.waitStdout(text, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no \"" << text << "\" in:\n" << client.out();
}

struct ControlRun {
  explicit ControlRun(std::vector<std::string> serverArgs = {}) : server(std::move(serverArgs)) {}

  // Starts the client with `tunnels`; `adjust` may change the rest of the
  // configuration first.
  void start(std::vector<TunnelDef> tunnels = {}, std::function<void(Config&)> adjust = {}) {
    dir = MakeTempDir();
    Config cfg = ClientConfigFor(server);
    cfg.Tunnels = std::move(tunnels);
    if (adjust) adjust(cfg);
    WriteClientConfig(dir, cfg);
    std::vector<std::string> all = {"KESTRUNE_QUIET="};
    all.insert(all.end(), env.begin(), env.end());
    client = StartClient(dir, {}, std::move(all));
  }

  ::testing::AssertionResult logged(std::string_view text, std::chrono::milliseconds limit = 15s) {
    return Logged(*client, text, limit);
  }

  std::string acceptedLine(int64_t dataPort) const {
    return Format("已连接到服务端 127.0.0.1:%d（数据端口 %d）", server.controlPort(), dataPort);
  }
  // Waits until the client reports the session with the server's data port.
  ::testing::AssertionResult connected() { return logged(acceptedLine(server.dataPort())); }

  TestServer server;
  std::vector<std::string> env;  // more environment for the client, e.g. its own waits
  std::string dir;
  std::unique_ptr<Process> client;
};

}  // namespace kestrune::test
