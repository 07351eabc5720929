/*
 * Tests adding, updating and removing local tunnels through a Client, and what each edit leaves
 * behind in four places: the configuration in memory, the saved file, the client's tunnel table
 * and the log. A successful edit shows in all of them. A refused one changes none, while a failed
 * save leaves its change in memory only. Most tests drive the client through the fixture's run(),
 * one edit at a time; the last one uses a thread pool to make edits overlap.
 */
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <set>

#include "console_fixture.h"

namespace kestrune::test {
namespace {

using Editing = ClientFixture;

// These texts are compared in full, so a change of wording in the client has to be made here too.
const char* kNameEmpty = "隧道名不能为空";
const char* kAddrEmpty = "内网目标地址不能为空";
const char* kAddrFormat = "内网目标地址格式不正确，应为 地址:端口，例如 127.0.0.1:8080";
const char* kTypeOnly = "本地穿透目前支持 TCP / UDP";
const char* kPortRange = "公网端口要填 1-65535，或者留空交给服务端自动分配";

struct AddCase {
  TunnelDef def;
  Error want;
  std::string storedType;  // on success
};

TEST_F(Editing, ChecksRunInOrderAndRefusalsChangeNothing) {
  // Several entries break more than one rule and show which is reported first: name, then address,
  // then type, then port. The second has a blank name, a bad address, a wrong type and port 70000,
  // yet only the name is named. Type is trimmed and lower-cased before it is judged, so "tcp "
  // with port 65536 gets as far as the port error.
  const std::vector<AddCase> cases = {
      {Def("", "tcp", ""), kNameEmpty, ""},
      {Def("  ", "http", "x", 70000), kNameEmpty, ""},
      {Def("a", "http", " \t"), kAddrEmpty, ""},
      {Def("a", "http", "127.0.0.1"), kAddrFormat, ""},
      {Def("a", "tcp", "::1:53"), kAddrFormat, ""},
      {Def("a", "tcp", "[::1]53"), kAddrFormat, ""},
      {Def("a", "http", "127.0.0.1:80", 70000), kTypeOnly, ""},
      {Def("a", "HTTPS", "127.0.0.1:80"), kTypeOnly, ""},
      {Def("a", "Https", "127.0.0.1:80"), kTypeOnly, ""},
      {Def("a", "tcp ", "127.0.0.1:80", 65536), kPortRange, ""},
      {Def("a", "udp", "127.0.0.1:80", -1), kPortRange, ""},
      {Def(" web ", "tcp", "127.0.0.1:80"),
       "隧道  web  由服务端控制台定义，请到服务端的 Web 控制台修改", ""},
      {Def("web", "tcp", "127.0.0.1:80"),
       "隧道 web 由服务端控制台定义，请到服务端的 Web 控制台修改", ""},
      {Def("t1", " TCP ", ":8080"), std::nullopt, "tcp"},
      {Def("t2", "Udp", "[::1]:53", 65535), std::nullopt, "udp"},
      {Def("t3", "tcp", "host:port-text", 0), std::nullopt, "tcp"},
  };
  make({Def("web", "tcp", "127.0.0.1:1")});  // also configured locally
  addServerTunnel(Def("web", "tcp", "10.0.0.1:80", 9000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def.Name + "|" + c.def.Type + "|" + c.def.LocalAddr);
    auto before = cfg->Tunnels;
    std::string fileBefore = fileText();
    size_t logsBefore = logLines().size();
    EXPECT_EQ(run(client->AddOrUpdateTunnel(c.def)), c.want);
    if (c.want) {
      EXPECT_EQ(cfg->Tunnels, before);
      EXPECT_EQ(fileText(), fileBefore);
      EXPECT_EQ(logLines().size(), logsBefore);
      // Only "web" was in the table beforehand, so a refused name must not turn up there. The
      // padded " web " is refused as well, but is not found under that spelling.
      EXPECT_EQ(ClientForTest::findTunnel(*client, c.def.Name) != nullptr, c.def.Name == "web");
    } else {
      ASSERT_FALSE(cfg->Tunnels.empty());
      EXPECT_EQ(cfg->Tunnels.back().Type, c.storedType);
      EXPECT_NE(ClientForTest::findTunnel(*client, c.def.Name), nullptr);
      // logsBefore is the index of the first line this edit wrote.
      EXPECT_EQ(logLines().at(logsBefore), "INFO 本地隧道已保存：" + c.def.Name);
    }
  }
}

TEST_F(Editing, StoresRecordWholeAndUpdatesFirstOfSameName) {
  TunnelDef full = Def("dup", "tcp", "127.0.0.1:1", 7001);
  full.Domain = "d.example";
  full.Remark = "r";
  full.Client = "c";
  full.Disabled = true;
  full.FTPAlg = true;
  TunnelDef second = Def("dup", "udp", "127.0.0.1:2");
  make({full, second});
  // The new record replaces the first "dup" whole: domain, remark and flags fall back to their
  // defaults. The type is lower-cased, but the blanks around the address are stored as given.
  EXPECT_EQ(run(client->AddOrUpdateTunnel(Def("dup", "TCP", " 127.0.0.1:3 ", 0))), std::nullopt);
  ASSERT_EQ(cfg->Tunnels.size(), 2u);
  EXPECT_EQ(cfg->Tunnels[0], Def("dup", "tcp", " 127.0.0.1:3 ", 0));
  EXPECT_EQ(cfg->Tunnels[1], second);

  // A padded name is a tunnel of its own, stored with its blanks.
  EXPECT_EQ(run(client->AddOrUpdateTunnel(Def(" dup ", "tcp", "h:1"))), std::nullopt);
  ASSERT_EQ(cfg->Tunnels.size(), 3u);
  EXPECT_EQ(cfg->Tunnels[2].Name, " dup ");

  auto saved = LoadConfig(cfg->path);
  ASSERT_TRUE(saved.cfg) << saved.err.value_or("");
  EXPECT_EQ(saved.cfg->Tunnels, cfg->Tunnels);
  EXPECT_TRUE(hasLogLine("INFO 本地隧道已保存： dup "));
}

TEST_F(Editing, RemoveTakesEveryDefinitionOfTheName) {
  make({Def("a", "tcp", "h:1"), Def("b", "tcp", "h:2"), Def("a", "udp", "h:3")});
  // Removal compares names exactly, so " a" does not match "a" and nothing is removed.
  EXPECT_EQ(run(client->RemoveTunnel(" a")), "本地没有这条隧道");
  EXPECT_EQ(cfg->Tunnels.size(), 3u);
  EXPECT_EQ(run(client->RemoveTunnel("a")), std::nullopt);
  ASSERT_EQ(cfg->Tunnels.size(), 1u);
  EXPECT_EQ(cfg->Tunnels[0].Name, "b");
  EXPECT_EQ(ClientForTest::findTunnel(*client, "a"), nullptr);
  EXPECT_TRUE(hasLogLine("WARN 本地隧道已删除：a"));
  auto saved = LoadConfig(cfg->path);
  ASSERT_TRUE(saved.cfg);
  EXPECT_EQ(saved.cfg->Tunnels, cfg->Tunnels);
}

// The server's entry takes precedence over a local definition of the same name, which also stays
// in the configuration.
TEST_F(Editing, ServerDefinedNamesCannotBeRemovedLocally) {
  make({Def("web", "tcp", "h:1")});
  addServerTunnel(Def("web", "http", "10.0.0.1:80"));
  EXPECT_EQ(run(client->RemoveTunnel("web")),
            "隧道 web 由服务端控制台定义，请到服务端的 Web 控制台删除");
  EXPECT_EQ(cfg->Tunnels.size(), 1u);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(Editing, FailedSaveKeepsChangeInMemoryOnly) {
  make({Def("old", "tcp", "h:1")});
  // A parent that is a regular file makes the save fail, also for root.
  std::ofstream(dir + "/blocker") << "x";
  std::string good = cfg->path;
  cfg->path = dir + "/blocker/config.json";

  Error e = run(client->AddOrUpdateTunnel(Def("new", "tcp", "h:2")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("保存配置失败：", 0), 0u) << *e;
  EXPECT_EQ(cfg->Tunnels.size(), 2u);
  EXPECT_EQ(ClientForTest::findTunnel(*client, "new"), nullptr);  // the table was not rebuilt
  e = run(client->RemoveTunnel("old"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("保存配置失败：", 0), 0u) << *e;
  // "old" has left the configuration in memory, but the table still holds it because the save
  // failed before a rebuild.
  EXPECT_NE(ClientForTest::findTunnel(*client, "old"), nullptr);
  EXPECT_TRUE(logLines().empty());

  cfg->path = good;
  // The next good save writes the pending changes along with its own. The list went from old to
  // old, new, then to new, and now to new, third.
  EXPECT_EQ(run(client->AddOrUpdateTunnel(Def("third", "udp", "h:3"))), std::nullopt);
  auto saved = LoadConfig(good);
  ASSERT_TRUE(saved.cfg);
  ASSERT_EQ(saved.cfg->Tunnels.size(), 2u);
  EXPECT_EQ(saved.cfg->Tunnels[0].Name, "new");
  EXPECT_EQ(saved.cfg->Tunnels[1].Name, "third");
  EXPECT_EQ(ClientForTest::findTunnel(*client, "old"), nullptr);
}

TEST_F(Editing, ConcurrentEditsAllLand) {
  boost::asio::thread_pool pool(4);
  // This client runs on the pool instead of the fixture's context. Declared after the pool, it is
  // also released before it.
  auto c = Client::New(cfg, dir + "/", log, pool.get_executor());
  std::vector<std::future<Error>> results;
  for (int i = 0; i < 20; ++i) {
    TunnelDef d = Def(Format("t%d", i), i % 2 ? "tcp" : "udp", Format("127.0.0.1:%d", 1000 + i));
    results.push_back(
        boost::asio::co_spawn(pool, c->AddOrUpdateTunnel(d), boost::asio::use_future));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), std::nullopt);
  // After join() no pool thread is left that could touch the configuration or the file while they
  // are read below.
  pool.join();
  auto saved = LoadConfig(cfg->path);
  ASSERT_TRUE(saved.cfg) << saved.err.value_or("");
  ASSERT_EQ(saved.cfg->Tunnels.size(), 20u);
  std::set<std::string> names;
  for (const auto& t : saved.cfg->Tunnels) names.insert(t.Name);
  // 20 records with 20 different names mean that no edit overwrote another.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(ClientForTest::tunnels(*c).size(), 20u);
  EXPECT_FALSE(std::filesystem::exists(cfg->path + ".tmp"));
}

}  // namespace
}  // namespace kestrune::test
