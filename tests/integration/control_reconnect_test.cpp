// The reconnect loop in process, against a port nobody listens on: the
// state messages of the growing delay, and waiting for a complete
// configuration.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "client/client.h"
#include "support/client_for_test.h"
#include "support/process.h"

namespace kestrune::test {
namespace {

class ReconnectLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTRUNE_QUIET", "1", 1);
    cfg = std::make_shared<Config>();
    cfg->AccessCode = "code";
    cfg->ControlPort = FreePort();
    log = std::make_shared<Logger>("", 100);
  }
  void TearDown() override {
    if (client) client->Close();
    io.stop();
    if (runner.joinable()) runner.join();
  }
  void startLoop() {
    client = Client::New(cfg, "/tmp/", log, io.get_executor(), timing);
    client->Start();
    runner = std::thread([this] { io.run(); });
  }
  // Waits until the state message equals `msg`, within `limit`.
  bool waitState(const std::string& msg, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (client->Status().StateMsg == msg) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "state message is \"" << client->Status().StateMsg << "\", not \"" << msg
                  << "\"";
    return false;
  }
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (const LogEntry& e : log->Snapshot(0, 0).first) out.push_back(e.Level + " " + e.Msg);
    return out;
  }

  boost::asio::io_context io;
  Timing timing;  // the reconnect delays are the production ones
  std::shared_ptr<Config> cfg;
  std::shared_ptr<Logger> log;
  std::shared_ptr<Client> client;
  std::thread runner;
};

TEST_F(ReconnectLoop, DelayGrowsAfterEachSession) {
  cfg->ServerAddr = " 127.0.0.1 ";
  startLoop();
  std::string addr = "127.0.0.1:" + std::to_string(cfg->ControlPort);
  ASSERT_TRUE(waitState("已断开，3s 后重连", 10s));
  ASSERT_TRUE(waitState("已断开，6s 后重连", 10s));
  // One failed dial per pass, each logged with the address it tried.
  auto l = logs();
  ASSERT_EQ(l.size(), 2u);
  for (const auto& line : l) {
    EXPECT_EQ(line.rfind("WARN 连接中断：无法连接服务端 " + addr + "：", 0), 0u) << line;
  }
}

TEST_F(ReconnectLoop, WaitsForCompleteConfiguration) {
  timing.notReadyPoll = 50ms;
  startLoop();
  const std::string reason = cfg->Ready().value_or("");
  ASSERT_TRUE(waitState(reason, 10s));
  EXPECT_EQ(logs(), std::vector<std::string>{"ERROR 配置不完整：" + reason});
  ClientForTest::editConfig(*client, [](Config& c) { c.ServerAddr = "127.0.0.1"; });
  // The loop notices within a poll and tries at once, without a delay.
  EXPECT_TRUE(waitState("已断开，3s 后重连", 10s));
}

}  // namespace
}  // namespace kestrune::test
