// Local addresses and newConn targets whose port does not fit 16 bits are
// refused with their text; the platform's resolver would otherwise cut
// "80800" down to port 15264 and reach another service.
#include "forward_fixture.h"

namespace kestrune::test {
namespace {

TEST(ForwardPorts, PortAboveRangeIsRefusedNotWrapped) {
  LocalTCP echo([](tcp::socket&) {});
  struct Case {
    const char* tunnel;
    const char* type;
    std::string localAddr, target, error;
  };
  const std::vector<Case> cases{
      {"local", "tcp", "127.0.0.1:80800", "",
       "无法连接内网目标 127.0.0.1:80800：dial tcp 127.0.0.1:80800: invalid port"},
      {"target", "tcp", Local(echo.port), "127.0.0.1:65536",
       "无法连接内网目标 127.0.0.1:65536：dial tcp 127.0.0.1:65536: invalid port"},
      {"dns", "udp", "127.0.0.1:80800", "",
       "内网目标地址不合法：address 127.0.0.1:80800: invalid port"},
  };
  std::vector<TunnelDef> tunnels;
  for (const auto& c : cases) tunnels.push_back(Tunnel(c.tunnel, c.type, c.localAddr));
  ForwardRun run;
  run.start(tunnels);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tunnel);
    std::string connId = std::string("c-") + c.tunnel;
    ASSERT_TRUE(run.server.newConn(c.tunnel, connId, std::string(c.type) == "udp", c.target));
    auto line = run.server.waitMessage("connResult");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"type\":\"connResult\",\"error\":\"" + c.error + "\",\"connId\":\"" +
                         connId + "\"}");
  }
  EXPECT_TRUE(run.server.dataChannels().empty());
}

}  // namespace
}  // namespace kestrune::test
