// A server that answers nothing, and a server that takes every byte but
// falls silent.
#include <gtest/gtest.h>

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
