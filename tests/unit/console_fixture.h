#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/client.h"

namespace kestrune::test {

inline TunnelDef Def(std::string name, std::string type, std::string addr, int64_t port = 0) {
  TunnelDef d;
  d.Name = std::move(name);
  d.Type = std::move(type);
  d.LocalAddr = std::move(addr);
  d.RemotePort = port;
  return d;
}

// A client on a private io_context with its configuration file in a fresh
// temp directory.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTRUNE_QUIET", "1", 1);
    char tmpl[] = "/tmp/kestrune-d-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    cfg = std::make_shared<Config>();
    cfg->path = dir + "/config.json";
    log = std::make_shared<Logger>("", 800);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::shared_ptr<Client> make(std::vector<TunnelDef> tunnels = {}) {
    cfg->Tunnels = std::move(tunnels);
    client = Client::New(cfg, dir + "/", log, io.get_executor());
    return client;
  }

  // Puts an entry into the table as if the server had defined it.
  void addServerTunnel(TunnelDef def) {
    auto t = std::make_shared<LocalTunnel>();
    t->def = def;
    t->Source = "server";
    t->registered = true;
    std::unique_lock lk(client->mu);
    client->tunnels[def.Name] = t;
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
  }

  std::string fileText() const {
    std::ifstream in(cfg->path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    for (const LogEntry& e : log->Snapshot(0, 0).first) out.push_back(e.Level + " " + e.Msg);
    return out;
  }

  bool hasLogLine(const std::string& line) {
    auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::string dir;
  boost::asio::io_context io;
  std::shared_ptr<Config> cfg;
  std::shared_ptr<Logger> log;
  std::shared_ptr<Client> client;
};

}  // namespace kestrune::test
