// -status: the running client at a glance, asked from its console.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <set>
#include <thread>

#include "control_fixture.h"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

struct StatusRun {
  int status = -1;
  std::string out, err;
};

StatusRun Status(const std::string& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-status", "-dir", dir};
  args.insert(args.end(), extra.begin(), extra.end());
  auto p = ClientProcess(std::move(args));
  StatusRun r;
  r.status = p->wait(20s);
  r.out = p->out();
  r.err = p->err();
  return r;
}

// Each exit: 1 while no client runs (and nothing is created), 0 once it is
// online, with its tunnel in the table, its answer as it is with -json and
// nothing with -q; 3 for a client that runs but cannot reach its server.
TEST(StatusCommand, EachExitTellsWhereTheClientStands) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  const std::string dir = MakeTempDir();
  Config cfg = ClientConfigFor(server);
  cfg.Tunnels = {Tunnel("web", "tcp", "127.0.0.1:8080")};
  WriteClientConfig(dir, cfg);
  const auto before = Files(dir);

  StatusRun none = Status(dir);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("没有客户端应答 http://127.0.0.1:" + std::to_string(cfg.LocalWebPort)),
            std::string::npos)
      << none.err;
  EXPECT_EQ(Files(dir), before);
  StatusRun quietNone = Status(dir, {"-q"});
  EXPECT_EQ(quietNone.status, 1);
  EXPECT_EQ(quietNone.out + quietNone.err, "");

  auto client = ClientProcess({"-dir", dir}, {"KESTRUNE_QUIET="});
  ASSERT_TRUE(server.waitMessage("register", 15s)) << client->out();
  StatusRun online = Status(dir);
  EXPECT_EQ(online.status, 0) << online.err;
  EXPECT_EQ(online.out.rfind("状态：在线", 0), 0u) << online.out;
  EXPECT_NE(online.out.find("\nweb   TCP   127.0.0.1:8080  127.0.0.1:"), std::string::npos)
      << online.out;
  EXPECT_NE(online.out.find("已注册  0 / 0  0 B / 0 B\n"), std::string::npos) << online.out;
  StatusRun json = Status(dir, {"-json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(boost::json::parse(json.out).at("state").as_string(), "online") << json.out;
  StatusRun quiet = Status(dir, {"-q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
  client.reset();

  cfg.ControlPort = FreePort();  // no server there
  WriteClientConfig(dir, cfg);
  auto offline = ClientProcess({"-dir", dir}, {"KESTRUNE_QUIET="});
  StatusRun down;
  for (int i = 0; i < 100 && (down = Status(dir)).status == 1; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(down.status, 3) << down.err;
  EXPECT_EQ(down.out.rfind("状态：离线", 0), 0u) << down.out;
}

}  // namespace
}  // namespace kestrune::test
