/*
 * Sets up a Client on an io_context that stands still until a test drives it. SetUp() creates the
 * configuration and the log, make() builds the client on them, and run() spawns one coroutine and
 * runs the context until no work is left. The test keeps its own pointers to the Config and Logger
 * it hands over, so it can look at edits and log lines directly. make() has to come before
 * addServerTunnel(), which dereferences client.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "client/client.h"
#include "support/client_for_test.h"
#include "temp_files.h"

namespace kestrune::test {

inline TunnelDef Def(std::string name, std::string type, std::string addr, int64_t port = 0,
                     std::string domain = "") {
  TunnelDef d;
  d.Name = std::move(name);
  d.Type = std::move(type);
  d.LocalAddr = std::move(addr);
  d.RemotePort = port;
  d.Domain = std::move(domain);
  return d;
}

// A client on a private io_context with its configuration file in a fresh
// temp directory.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTRUNE_QUIET", "1", 1);
    cfg = std::make_shared<Config>();
    cfg->path = dir + "/config.json";
    log = std::make_shared<Logger>("", 800);
  }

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
    ClientForTest::plantTunnel(*client, std::move(t));
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    // A context that ran out of work stays stopped. Without restart() the second call would leave
    // io.run() at once and f.get() would wait forever. f.get() also rethrows what the coroutine
    // threw.
    io.restart();
    io.run();
    return f.get();
  }

  std::string fileText() const { return ReadAll(cfg->path); }

  // "LEVEL msg" for each entry after sequence number `after`.
  std::vector<std::string> logLines(int64_t after = 0) {
    std::vector<std::string> out;
    for (const LogEntry& e : log->Snapshot(after, 0).first) out.push_back(e.Level + " " + e.Msg);
    return out;
  }

  bool hasLogLine(const std::string& line) {
    auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // tmp must stay above dir, which is initialised from it. As the first member it is also
  // destroyed last, after the client.
  TempDir tmp;
  std::string dir = tmp.path().string();
  boost::asio::io_context io;
  std::shared_ptr<Config> cfg;
  std::shared_ptr<Logger> log;
  std::shared_ptr<Client> client;
};

}  // namespace kestrune::test
