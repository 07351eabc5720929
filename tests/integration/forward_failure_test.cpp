#include <future>

#include "forward_fixture.h"

namespace kestrune::test {
namespace {

// What goes wrong before a connection or UDP session is relayed.
enum class Fault { NoTunnel, LocalTarget, DataPort };

const char* Name(Fault f) {
  switch (f) {
    case Fault::NoTunnel:
      return "no such tunnel";
    case Fault::LocalTarget:
      return "local target";
    case Fault::DataPort:
      return "data port";
  }
  return "";
}

// Each fault, for TCP and for UDP: the server's answer (the whole line when
// `exact`, otherwise the error's start), the log line's start or none, and
// no data channel where the set-up failed before it. A TCP connection whose
// data channel fails has its local connection closed.
TEST(ForwardFailure, EachFaultIsAnsweredAndLoggedForBothProtocols) {
  std::promise<void> localClosed;
  LocalTCP tcpTarget([&](tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    localClosed.set_value();
  });
  UDPEcho udpTarget;
  const std::string refused = Local(ClosedPort());
  const std::string wrongPort = std::to_string(ClosedPort());
  struct Case {
    Fault fault;
    bool udp;
    std::string localAddr;
    std::string report;
    bool exact = false;
    std::string line;  // empty: nothing logged
  } cases[] = {
      {Fault::NoTunnel, false, refused,
       R"({"type":"connResult","error":"本地没有名为 nope 的隧道","connId":"c-0"})", true},
      {Fault::NoTunnel, true, Local(udpTarget.port),
       R"({"type":"connResult","error":"本地没有名为 nope 的隧道","connId":"c-1"})", true},
      {Fault::LocalTarget, false, refused, "无法连接内网目标 " + refused + "：", false,
       "[ERROR] 隧道 t：无法连接内网目标 " + refused + "（"},
      // A UDP target is only resolved: an address that does not resolve.
      {Fault::LocalTarget, true, "no-port-here", "内网目标地址不合法：", false, ""},
      {Fault::DataPort, false, Local(tcpTarget.port), "无法建立数据通道：", false,
       "[ERROR] 隧道 t：无法建立数据通道 127.0.0.1:" + wrongPort + "（"},
      {Fault::DataPort, true, Local(udpTarget.port), "无法建立数据通道：", false,
       "[ERROR] 隧道 t：UDP 数据通道建立失败（"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.fault)) + (c.udp ? ", UDP" : ", TCP"));
    const std::string connId = "c-" + std::to_string(n++);
    std::vector<std::string> serverArgs;
    if (c.fault == Fault::DataPort) serverArgs = {"--announce-data-port", wrongPort};
    ForwardRun run(serverArgs);
    run.start({Tunnel("t", c.udp ? "udp" : "tcp", c.localAddr)});
    const std::string requested = c.fault == Fault::NoTunnel ? "nope" : "t";
    ASSERT_TRUE(run.server.newConn(requested, connId, c.udp));
    auto line = run.server.waitMessage("connResult");
    ASSERT_TRUE(line);
    if (c.exact) {
      EXPECT_EQ(*line, c.report);
    } else {
      EXPECT_NE(line->find("\"error\":\"" + c.report), std::string::npos) << *line;
      EXPECT_NE(line->find("\"connId\":\"" + connId + "\""), std::string::npos) << *line;
    }
    if (c.line.empty()) {
      const std::string out = run.client.proc->out();
      EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
      if (c.fault == Fault::NoTunnel) {
        EXPECT_EQ(out.find("nope"), std::string::npos) << out;
      }
    } else {
      EXPECT_TRUE(run.logged(c.line));
    }
    if (c.fault != Fault::DataPort) {
      EXPECT_TRUE(run.server.dataChannels().empty());
    }
    if (c.fault == Fault::DataPort && !c.udp) {
      EXPECT_EQ(localClosed.get_future().wait_for(15s), std::future_status::ready);
    }
    EXPECT_EQ(run.server.count("connResult"), 1);
  }
}

}  // namespace
}  // namespace kestrune::test
