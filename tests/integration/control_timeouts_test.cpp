// A server that answers nothing, and a server that vanishes without closing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "control_fixture.h"

namespace kestrune::test {
namespace {

TEST(ControlTimeouts, SilentServerEndsAuthentication) {
  ControlRun run({"--auth-reply", "silent"});
  run.env = {"KESTRUNE_TEST_TIMING=authWait=1s"};
  run.start();
  ASSERT_TRUE(run.server.waitMessage("auth"));
  EXPECT_TRUE(run.logged("[WARN ] 连接中断：等待服务端认证响应失败：i/o timeout\n", 30s));
}

int shell(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Drops every loopback packet to and from one port while it lives, in a
// packet-filter table of its own so that parallel tests do not meet.
class PortBlackhole {
 public:
  explicit PortBlackhole(int port) : table_("kestrune_blackhole_" + std::to_string(port)) {
    std::string p = std::to_string(port);
    error_ = shell("nft add table inet " + table_) != 0 ||
             shell("nft add chain inet " + table_ +
                   " out '{ type filter hook output priority 0; }'") != 0 ||
             shell("nft add rule inet " + table_ + " out tcp sport " + p + " drop") != 0 ||
             shell("nft add rule inet " + table_ + " out tcp dport " + p + " drop") != 0;
  }
  ~PortBlackhole() { shell("nft delete table inet " + table_); }
  bool failed() const { return error_; }

 private:
  std::string table_;
  bool error_;
};

TEST(ControlTimeouts, VanishedServerIsNoticed) {
  if (shell("command -v nft") != 0) GTEST_SKIP() << "nft not installed (Debian package nftables)";
  ControlRun run;
  // Heartbeats keep data in flight, so the user timeout applies.
  run.env = {
      "KESTRUNE_TEST_TIMING=heartbeat=500ms,keepIdle=1s,keepInterval=1s,keepCount=2,"
      "userTimeout=3s"};
  run.start();
  ASSERT_TRUE(run.connected());
  PortBlackhole hole(run.server.controlPort());
  if (hole.failed()) GTEST_SKIP() << "cannot add a packet-filter rule (needs root and nf_tables)";
  // Heartbeats go unacknowledged from now on; the session must end well
  // before the kernel's own retransmission limit of many minutes.
  EXPECT_TRUE(run.logged("[WARN ] 连接中断：控制连接已断开：", 75s));
}

// A server that still takes every byte but stops saying anything: its
// kernel acknowledges the heartbeats, so only its silence tells. Once it has
// answered heartbeats, silence ends the session; a server that never
// answered one keeps its session however quiet it is.
TEST(ControlTimeouts, SilenceCountsOnlyFromAServerThatAnswersHeartbeats) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers heartbeats" : "never answers heartbeats");
    ControlRun run({"--heartbeat-resp", answers ? "on" : "off"});
    run.env = {"KESTRUNE_TEST_TIMING=heartbeat=200ms,serverSilence=500ms"};
    run.start();
    ASSERT_TRUE(run.connected());
    ASSERT_TRUE(run.server.waitMessage("heartbeat"));
    ASSERT_TRUE(run.server.stall());
    if (answers) {
      EXPECT_TRUE(run.logged("[WARN ] 连接中断：控制连接已断开：写入超时\n", 15s));
      continue;
    }
    // Ten silence limits later the first session still stands.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(run.client->countStdout("连接中断"), 0u) << run.client->out();
    EXPECT_EQ(run.server.connections(), 1);
  }
}

}  // namespace
}  // namespace kestrune::test
