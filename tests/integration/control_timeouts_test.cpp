// A server that answers nothing, and a server that vanishes without closing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace kestrune::test
