#include <signal.h>

#include <functional>

#include "fault_fixture.h"

namespace kestrune::test {
namespace {

// Whatever the server sends, the client either carries on or starts a new
// session; it never stops, and it keeps no descriptor or memory behind.
TEST(FaultControl, HostileMessagesLeaveTheClientWhole) {
  FaultRun run;
  run.start();
  ASSERT_TRUE(run.forwards());
  ASSERT_TRUE(run.consoleAnswers());
  const Usage base = run.usage();
  struct Case {
    const char* what;
    std::function<bool(TestServer&)> act;
    bool endsSession;
  };
  const Case cases[] = {
      {"garbage",
       [](TestServer& s) { return s.sendBytes(std::string("\0\xff\xfe}{ no json\n", 15)); }, true},
      {"truncated value",
       [](TestServer& s) {
         return s.sendBytes(R"({"type":"reload","tunnels":[{"name":"ha)") && s.dropControl();
       },
       true},
      {"wrong field types",
       [](TestServer& s) { return s.send(R"({"type":"newConn","tunnel":["x"],"udp":"yes"})"); },
       true},
      {"authResp twice", [](TestServer& s) { return s.send(R"({"type":"authResp","ok":true})"); },
       false},
      {"unknown types", [](TestServer& s) { return s.repeat(2000, R"({"type":"zzz","n":1})"); },
       false},
      {"100,000 messages in a burst",
       [](TestServer& s) { return s.repeat(100000, R"({"type":"heartbeatResp"})"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int conns = run.server.connections();
    ASSERT_TRUE(c.act(run.server));
    if (c.endsSession) {
      EXPECT_TRUE(run.server.waitConnections(conns + 1, 15s));
      EXPECT_TRUE(run.server.waitMessage("register", 15s));
    }
    EXPECT_TRUE(run.forwards());
    EXPECT_TRUE(run.consoleAnswers());
    if (!c.endsSession) {
      EXPECT_EQ(run.server.connections(), conns);
    }
  }
  run.expectRecovered(base);
}

// The connection is reset before the server answers the login, right after
// the registration, and again and again: every time the client comes back.
TEST(FaultControl, ResetsDuringLoginAndRegistrationAndRepeatedRestarts) {
  FaultRun run;
  // The reconnect delay stays short however many sessions end.
  run.start({"KESTRUNE_TEST_TIMING=firstDelay=200ms,delayStep=0ms,heartbeat=500ms,authWait=3s"});
  ASSERT_TRUE(run.forwards());
  const Usage base = run.usage();

  ASSERT_TRUE(run.server.setAuthReply("silent"));
  for (int i = 0; i < 3; ++i) {
    const int conns = run.server.connections();
    ASSERT_TRUE(run.server.resetControl());
    ASSERT_TRUE(run.server.waitConnections(conns + 1, 15s));
    ASSERT_TRUE(run.server.waitMessage("auth", 15s));
  }
  ASSERT_TRUE(run.server.setAuthReply("normal"));
  for (int i = 0; i < 10; ++i) {
    const int conns = run.server.connections();
    ASSERT_TRUE(run.server.resetControl());
    ASSERT_TRUE(run.server.waitConnections(conns + 1, 15s));
    ASSERT_TRUE(run.server.waitMessage("register", 15s)) << i;
  }
  run.expectRecovered(base);
}

// The server stops reading while the client has a lot to write (each
// registration carries a bulky remark): the writes stall, the client does
// not. A reconnect from the console and the stop still go through.
TEST(FaultControl, StalledServerHoldsUpNeitherConsoleNorStop) {
  FaultRun run;
  TunnelDef bulky = Tunnel("bulky", "tcp", Local(ClosedPort()));
  bulky.Remark = std::string(64 << 10, 'r');
  run.start({}, {bulky});
  ASSERT_TRUE(run.forwards());
  const Usage base = run.usage();

  auto flood = [&] {
    EXPECT_TRUE(run.server.stall());
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(run.server.reload("[]"));
    // Reads still work: the client handles what the server sends.
    int64_t seq = run.lastLogSeq();
    EXPECT_TRUE(run.server.send(R"({"type":"still-reading"})"));
    EXPECT_TRUE(run.logReaches(seq + 1));
    EXPECT_TRUE(run.consoleAnswers());
  };
  flood();
  const int conns = run.server.connections();
  auto r =
      run.console().send("POST", "/api/reconnect", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(run.server.waitConnections(conns + 1, 15s));
  ASSERT_TRUE(run.server.waitMessage("register", 15s));
  run.expectRecovered(base);

  flood();
  run.client->signal(SIGTERM);
  EXPECT_EQ(run.client->wait(3s), 0);
  EXPECT_TRUE(run.configIntact());
}

// When its own send timeout gives up on a server that stopped reading, the
// client says so instead of reporting the end of stream the read sees next.
TEST(FaultControl, WriteTimeoutIsNamed) {
  FaultRun run;
  TunnelDef bulky = Tunnel("bulky", "tcp", Local(ClosedPort()));
  bulky.Remark = std::string(64 << 10, 'r');
  run.start({"KESTRUNE_TEST_TIMING=heartbeat=200ms,userTimeout=2s,firstDelay=300ms"}, {bulky});
  ASSERT_TRUE(run.server.stall());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(run.server.reload("[]"));
  EXPECT_TRUE(Logged(*run.client, "[WARN ] 连接中断：控制连接已断开：写入超时\n", 60s));
}

}  // namespace
}  // namespace kestrune::test
