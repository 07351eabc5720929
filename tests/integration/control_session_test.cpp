// The control session of the real client against the test server: what it
// sends, and what it does with what the server sends.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <ctime>

#include "control_fixture.h"

namespace kestrune::test {
namespace {

// Starts a test server and a real client through ControlRun, steers the server by its arguments or
// by orders during the session, and judges the client by the messages the server received and by
// the client's log. Tests that act on an open session wait for connected() first. Where something
// must not happen, the test first waits for a later event that proves the client got past that
// point. parse() turns a received message into an object; a missing, malformed or non-object
// message gives an empty one, so a check with contains() fails instead of at() throwing.
boost::json::object parse(const std::optional<std::string>& line) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line.value_or(""), ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

TEST(ControlAuth, SendsCredentialAndIsAccepted) {
  struct Case {
    std::string accessCode, token, wantToken;
  };
  // The access code is sent as the token when there is one; otherwise the configured token is sent
  // with its surrounding blanks removed, so " tok-1 " arrives as "tok-1".
  for (const Case& c : {Case{"test-code", "", "test-code"}, Case{"", " tok-1 ", "tok-1"}}) {
    SCOPED_TRACE(c.wantToken);
    ControlRun run;
    run.start({}, [&](Config& cfg) {
      cfg.AccessCode = c.accessCode;
      cfg.Token = c.token;
    });
    auto auth = run.server.waitMessage("auth");
    // The whole line is compared, which fixes the order of the fields and rules out extra ones. If
    // no message came, the empty optional differs from the text and the check fails too.
    EXPECT_EQ(auth, "{\"type\":\"auth\",\"token\":\"" + c.wantToken +
                        "\",\"clientName\":\"test-client\",\"os\":\"linux\",\"arch\":\"amd64\","
                        "\"version\":\"1.0.0\"}");
    EXPECT_TRUE(run.logged("[OK   ] " + run.acceptedLine(run.server.dataPort())));
  }
}

TEST(ControlAuth, RefusalPausesAndRetriesWithoutWarning) {
  struct Case {
    std::string refuseText, reason;
  };
  // An empty refusal text makes the client log a reason of its own.
  for (const Case& c : {Case{"接入码无效", "接入码无效"}, Case{"", "服务端拒绝接入"}}) {
    SCOPED_TRACE(c.reason);
    ControlRun run({"--code", "other", "--refuse-text", c.refuseText});
    run.start();
    EXPECT_TRUE(run.logged("[ERROR] 接入被拒绝：" + c.reason + "\n"));
    // Waiting for the second connection proves the retry and also lets the first attempt finish,
    // so the count below covers a complete refusal.
    EXPECT_TRUE(run.server.waitConnections(2, 20s));
    EXPECT_EQ(run.client->countStdout("连接中断"), 0u) << run.client->out();
  }
}

TEST(ControlAuth, ServerDataPortFallsBackToConfigured) {
  ControlRun run({"--announce-data-port", "0"});
  run.start({}, [](Config& cfg) { cfg.DataPort = 12345; });
  // An announced port of 0 counts as not given, so the accepted line must show the configured
  // 12345.
  EXPECT_TRUE(run.logged(run.acceptedLine(12345)));
}

// A port beyond 16 bits must never be cut down to another port.
TEST(ControlAuth, PortsOutOfRangeEndTheSessionWithTheirText) {
  struct Case {
    std::vector<std::string> serverArgs;
    int64_t controlPort;  // 0: the server's
    std::string warning;
  };
  // Cut to 16 bits, 80800 would become 15264 and 65536 would become 0. The values must therefore
  // stay wide until they are checked, and the log must show them unchanged. 65536 is the first
  // value out of range.
  const Case cases[] = {
      {{"--announce-data-port", "80800"}, 0, "连接中断：服务端通告的数据端口无效：80800\n"},
      {{"--announce-data-port", "65536"}, 0, "连接中断：服务端通告的数据端口无效：65536\n"},
      {{},
       80800,
       "连接中断：无法连接服务端 127.0.0.1:80800：dial tcp 127.0.0.1:80800: invalid port\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    ControlRun run(c.serverArgs);
    run.start({}, [&](Config& cfg) {
      if (c.controlPort) cfg.ControlPort = c.controlPort;
    });
    EXPECT_TRUE(run.logged("[WARN ] " + c.warning));
    // The announced port has to be checked before the session is reported as accepted, or this
    // line would already be in the log.
    EXPECT_EQ(run.client->countStdout("已连接到服务端"), 0u) << run.client->out();
  }
}

TEST(ControlAuth, FirstMessageMustBeAuthResp) {
  ControlRun run({"--auth-reply", "heartbeatResp"});
  run.start();
  EXPECT_TRUE(run.logged("[WARN ] 连接中断：服务端响应异常：heartbeatResp\n"));
}

TEST(ControlRegistration, RegistersLocalTunnelsAndAppliesResult) {
  ControlRun run;
  run.start({Tunnel("web", "tcp", "127.0.0.1:1")});
  auto reg = parse(run.server.waitMessage("register"));
  ASSERT_TRUE(reg.contains("tunnels")) << run.client->out();
  auto& list = reg.at("tunnels").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name"), "web");
  int port = run.server.publicPort("web");
  ASSERT_GT(port, 0);
  EXPECT_TRUE(run.logged(Format("[OK   ] 隧道 web 注册成功（公网端口 %d → 127.0.0.1:1）", port)));

  // The server's list is empty, but the client still has its own tunnel web, so it registers
  // again.
  ASSERT_TRUE(run.server.reload("[]"));
  EXPECT_TRUE(run.logged("[INFO ] 服务端更新了隧道配置"));
  EXPECT_TRUE(run.server.waitMessage("register"));
}

TEST(ControlRegistration, NothingToRegisterSendsNothing) {
  ControlRun run;
  run.start();
  ASSERT_TRUE(run.connected());
  ASSERT_TRUE(run.server.reload("[]"));
  // Messages are handled in order: a registration after the reload would be
  // on the wire before the next message is even read.
  ASSERT_TRUE(run.server.send("{\"type\":\"marker\"}"));
  EXPECT_TRUE(run.logged("收到未知消息：marker"));
  // The marker's log line shows that the client is past the reload; the 2 s leave time for a
  // registration already sent to arrive. The count below also covers the time before the reload.
  EXPECT_FALSE(run.server.waitMessage("register", 2s));
  EXPECT_EQ(run.server.count("register"), 0);
}

TEST(ControlHeartbeat, ReportsEveryTunnel) {
  ControlRun run({"--tunnels", R"([{"name":"srv","type":"udp","localAddr":"127.0.0.1:2"}])"});
  run.start({Tunnel("web", "tcp", "127.0.0.1:1")});
  // Once this line is logged the client knows both tunnels, its own and the server's, and the
  // heartbeat must list them together.
  EXPECT_TRUE(run.logged("[OK   ] 收到服务端下发的隧道：srv -> 127.0.0.1:2"));
  auto hb = parse(run.server.waitMessage("heartbeat", 20s));
  ASSERT_TRUE(hb.contains("stats")) << run.client->out();
  // Fields that do not apply to a heartbeat are left out altogether, whereas the zero byte counts
  // below must be present, since at() throws on a missing key.
  EXPECT_FALSE(hb.contains("ok"));
  EXPECT_FALSE(hb.contains("udp"));
  // The timestamp is in whole seconds; one in milliseconds would miss the 60 s tolerance by far.
  EXPECT_NEAR(static_cast<double>(hb.at("ts").as_int64()), static_cast<double>(std::time(nullptr)),
              60);
  std::set<std::string> names;
  for (auto& s : hb.at("stats").as_array()) {
    names.insert(std::string(s.at("name").as_string()));
    EXPECT_EQ(s.at("inBytes"), 0);
    EXPECT_EQ(s.at("outBytes"), 0);
  }
  EXPECT_EQ(names, (std::set<std::string>{"srv", "web"}));
}

// What the server sends, what the client logs, and whether the session ends.
struct Order {
  // Also becomes the name of the test case, so it must be unique and hold only characters
  // GoogleTest accepts there, without blanks or hyphens.
  const char* what;
  std::function<bool(TestServer&)> act;
  std::vector<std::string> logs;
  bool ends;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Order; without
// it a failure would print the raw bytes of the struct.
void PrintTo(const Order& o, std::ostream* os) {
  *os << o.what;
}

// The server writes `line` on the control connection.
std::function<bool(TestServer&)> Sends(std::string line) {
  // The closure owns the text, because it runs long after Sends has returned.
  return [line = std::move(line)](TestServer& s) { return s.send(line); };
}

class ControlOrders : public ::testing::TestWithParam<Order> {};

TEST_P(ControlOrders, Handled) {
  const Order& o = GetParam();
  ControlRun run;
  run.start();
  ASSERT_TRUE(run.connected());
  ASSERT_TRUE(o.act(run.server));
  for (const auto& l : o.logs) EXPECT_TRUE(run.logged(l));
  if (o.ends) {
    EXPECT_TRUE(run.server.waitConnections(2, 15s));
  } else {
    // A further message that gets logged proves that the client still reads this connection. The
    // count after it rules out that a new connection took its place.
    ASSERT_TRUE(run.server.send("{\"type\":\"still-there\"}"));
    EXPECT_TRUE(run.logged("收到未知消息：still-there"));
    EXPECT_EQ(run.server.connections(), 1);
  }
}

// A message that cannot be decoded ends the session, while one that decodes but has no handler is
// just logged. So a numeric type disconnects, but null passes as a message with an empty type, and
// a second authResp is unknown once authentication is over. A newline at the end of an expected
// text means that nothing may follow: the kick without a reason ends right after its colon. The
// malformed case has no newline and leaves the decoder's reason open.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlOrders,
    ::testing::Values(
        Order{"kick",
              [](TestServer& s) { return s.kick("维护中"); },
              {"[WARN ] 连接中断：被服务端断开：维护中\n"},
              true},
        Order{"kickWithoutReason",
              [](TestServer& s) { return s.kick(""); },
              {"[WARN ] 连接中断：被服务端断开：\n"},
              true},
        Order{"serverCloses",
              [](TestServer& s) { return s.dropControl(); },
              {"[WARN ] 连接中断：控制连接已断开：EOF\n"},
              true},
        Order{"malformed", Sends("{\"type\":1}"), {"[WARN ] 连接中断：控制连接已断开："}, true},
        Order{"unknownType",
              Sends("{\"type\":\"whatever\"}"),
              {"[WARN ] 收到未知消息：whatever\n"},
              false},
        Order{"secondAuthResp",
              Sends("{\"type\":\"authResp\",\"ok\":true}"),
              {"[WARN ] 收到未知消息：authResp\n"},
              false},
        Order{"emptyType", Sends("null"), {"[WARN ] 收到未知消息：\n"}, false},
        Order{"keyCaseIgnored",
              Sends("{\"TYPE\":\"shouty\",\"x\":1}"),
              {"[WARN ] 收到未知消息：shouty\n"},
              false},
        Order{"twoInOneWrite",
              [](TestServer& s) {
                // One read may return both messages, so the bytes after the first must be kept for
                // the next.
                return s.sendMerged({"{\"type\":\"first\"}", "{\"type\":\"second\"}"});
              },
              {"收到未知消息：first", "收到未知消息：second"},
              false},
        Order{
            "splitOverWrites",
            [](TestServer& s) {
              // The client has to collect the pieces until the message is complete; the tunnel's
              // name and address in the log show that nothing was lost between them.
              return s.sendSplit(
                  R"({"type":"reload","tunnels":[{"name":"sp","type":"tcp","localAddr":"127.0.0.1:3"}]})",
                  4, 30ms);
            },
            {"[INFO ] 服务端更新了隧道配置", "[OK   ] 收到服务端下发的隧道：sp -> 127.0.0.1:3"},
            false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ControlStop, InterruptEndsQuietly) {
  ControlRun run;
  run.start();
  ASSERT_TRUE(run.connected());
  // The stop is taken over once the tip is printed; the session may be up
  // before that.
  ASSERT_TRUE(run.logged("按 Ctrl+C 停止服务"));
  run.client->signal(SIGINT);
  EXPECT_EQ(run.client->wait(10s), 0);
  EXPECT_TRUE(run.server.waitClosed(10s));
  EXPECT_NE(run.client->out().find("客户端已停止"), std::string::npos) << run.client->out();
  // A stop that the user asked for must not be reported as a lost connection.
  EXPECT_EQ(run.client->countStdout("连接中断"), 0u) << run.client->out();
}

}  // namespace
}  // namespace kestrune::test
