// A test server and a real client aimed at it, for the control channel's
// tests. The client's log comes from its standard output.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/strfmt.h"
#include "support/testserver.h"

namespace kestrune::test {

inline TunnelDef TcpTunnel(std::string name, std::string localAddr, int64_t remotePort = 0) {
  TunnelDef d;
  d.Name = std::move(name);
  d.Type = "tcp";
  d.LocalAddr = std::move(localAddr);
  d.RemotePort = remotePort;
  return d;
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
    client = StartClient(dir, {}, {"KESTRUNE_QUIET="});
  }

  // Waits for a log line holding `text`; on failure the test reports what
  // the client printed.
  ::testing::AssertionResult logged(std::string_view text, std::chrono::milliseconds limit = 15s) {
    if (client->waitStdout(text, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << text << "\" in:\n" << client->out();
  }

  std::string acceptedLine(int64_t dataPort) const {
    return Format("已连接到服务端 127.0.0.1:%d（数据端口 %d）", server.controlPort(), dataPort);
  }

  TestServer server;
  std::string dir;
  std::unique_ptr<Process> client;
};

}  // namespace kestrune::test
