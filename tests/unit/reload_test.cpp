// Reading the configuration file again while the client runs: only the
// difference is taken, what a start warns about is reported and the file
// taken all the same, a file that would stop a start changes nothing, and
// the file itself is never written.
#include <filesystem>

#include "console_fixture.h"

namespace kestrune::test {
namespace {

class Reload : public ClientFixture {
 protected:
  // The client with `tunnels`, its file saved as the console would.
  void start(std::vector<TunnelDef> tunnels) {
    cfg->ServerAddr = "127.0.0.1";
    cfg->AccessCode = "code";
    cfg->ClientName = "box";
    make(std::move(tunnels));
    ASSERT_EQ(cfg->Save(), std::nullopt);
  }
  // Writes the running record with `edit` applied as the file's new text,
  // with the keys `extra` (such as "\"a\": 1,") ahead of its own; the
  // record's document, which is the whole text when `extra` is empty.
  std::string writeEdited(const std::function<void(Config&)>& edit, const std::string& extra = "") {
    Config c = *cfg;
    edit(c);
    std::string doc = ConfigDocument(c);
    WriteAll(cfg->path, "{" + extra + doc.substr(1));
    return doc;
  }
  bool reload() { return run(client->ReloadConfig()); }
  std::string summary(int added, int changed, int removed, bool reconnect = false) {
    return Format("INFO 已重新读取配置文件 %s：新增 %d，修改 %d，删除 %d%s", cfg->path,
                  int64_t{added}, int64_t{changed}, int64_t{removed},
                  reconnect ? "（连接设置已改变，重新连接）" : "");
  }
};

TEST_F(Reload, TakesOnlyTheDifference) {
  start({Def("keep", "tcp", "127.0.0.1:1"), Def("edit", "tcp", "127.0.0.1:2"),
         Def("drop", "udp", "127.0.0.1:3")});
  auto keep = ClientForTest::findTunnel(*client, "keep");
  auto edit = ClientForTest::findTunnel(*client, "edit");
  auto drop = ClientForTest::findTunnel(*client, "drop");
  // As after a session: registered, the server's port filled in, traffic.
  for (auto& t : {keep, edit}) {
    std::lock_guard g(t->mu);
    t->registered = true;
    t->def.RemotePort = 20001;
    t->inBytes = 100, t->outBytes = 50, t->totalConns = 3, t->activeConns = 1;
  }
  const std::string text = writeEdited([](Config& c) {
    c.Tunnels = {Def("keep", "tcp", "127.0.0.1:1"), Def("edit", "tcp", "127.0.0.1:9"),
                 Def("new", "udp", "127.0.0.1:4")};
  });
  const auto mtime = std::filesystem::last_write_time(cfg->path);

  EXPECT_TRUE(reload());
  EXPECT_EQ(ReadAll(cfg->path), text);
  EXPECT_EQ(std::filesystem::last_write_time(cfg->path), mtime);
  EXPECT_FALSE(std::filesystem::exists(cfg->path + ".tmp"));
  EXPECT_EQ(ConfigDocument(*cfg), text);

  auto table = ClientForTest::tunnels(*client);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.count("drop"), 0u);
  // Untouched: the same entry, still registered on its public port.
  EXPECT_EQ(table["keep"], keep);
  EXPECT_TRUE(keep->registered);
  EXPECT_EQ(keep->def.RemotePort, 20001);
  EXPECT_EQ(keep->inBytes, 100);
  EXPECT_EQ(keep->activeConns, 1);
  // Changed: as an edit from the console leaves it.
  EXPECT_EQ(table["edit"], edit);
  EXPECT_FALSE(edit->registered);
  EXPECT_EQ(edit->def, Def("edit", "tcp", "127.0.0.1:9"));
  EXPECT_EQ(edit->totalConns, 3);
  EXPECT_FALSE(table["new"]->registered);
  EXPECT_EQ(table["new"]->Source, "client");

  // Registration was tried, as after an edit (nothing is connected here).
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{summary(1, 1, 1), "ERROR 上报隧道失败：尚未连接到服务端"}));
}

TEST_F(Reload, EverySettingOfTheFileIsTaken) {
  start({Def("a", "tcp", "127.0.0.1:1")});
  struct Case {
    const char* what;
    std::function<void(Config&)> edit;
    bool reconnect;
  } cases[] = {
      {"nothing", [](Config&) {}, false},
      {"console address", [](Config& c) { c.LocalWebBind = "0.0.0.0", c.LocalWebPort = 7601; },
       false},
      {"theme and log directory", [](Config& c) { c.UITheme = "dark", c.LogDir = "/var/log/k"; },
       false},
      {"server address", [](Config& c) { c.ServerAddr = "10.0.0.2"; }, true},
      {"access code", [](Config& c) { c.AccessCode = "other"; }, true},
      {"token", [](Config& c) { c.Token = "tok"; }, true},
      {"control port", [](Config& c) { c.ControlPort = 7100; }, true},
      {"data port", [](Config& c) { c.DataPort = 7101; }, true},
      {"client name", [](Config& c) { c.ClientName = "other-box"; }, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const int64_t seen = log->Snapshot(0, 0).second;
    const std::string text = writeEdited(k.edit);
    EXPECT_TRUE(reload());
    EXPECT_EQ(ConfigDocument(*cfg), text);
    EXPECT_EQ(logLines(seen), std::vector<std::string>{summary(0, 0, 0, k.reconnect)});
  }
}

// What a start only warns about is reported with the start's texts, in its
// order, and the file is taken; tunnels the console would refuse go into the
// table and are registered, as at a start.
TEST_F(Reload, WarningsAreReportedAndTheFileIsTaken) {
  start({Def("a", "tcp", "127.0.0.1:1")});
  const TunnelDef a = Def("a", "tcp", "127.0.0.1:1"), b = Def("b", "tcp", "127.0.0.1"),
                  c = Def("c", "tcp", "h:1", 70000);
  const std::string refusedB =
      "WARN 配置文件中的隧道 tunnels[1]（b）有误：内网目标地址格式不正确，应为 地址:端口，例如 "
      "127.0.0.1:8080";
  const std::string refusedC =
      "WARN 配置文件中的隧道 tunnels[2]（c）有误：公网端口要填 1-65535，或者留空交给服务端自动分配";
  const std::string notConnected = "ERROR 上报隧道失败：尚未连接到服务端";
  struct Case {
    const char* what;
    std::string extra;  // keys no field takes
    std::vector<TunnelDef> tunnels;
    std::vector<std::string> lines;
  } cases[] = {
      {"unknown key",
       R"("serverAdr": "10.0.0.2",)",
       {a},
       {"WARN 配置文件中的未知字段 serverAdr（是否想写 serverAddr？）", summary(0, 0, 0)}},
      {"tunnels the console would refuse",
       "",
       {a, b, c},
       {refusedB, refusedC, summary(2, 0, 0), notConnected}},
      {"both, each time the file is read",
       R"("accesCode": "x",)",
       {a, b},
       {"WARN 配置文件中的未知字段 accesCode（是否想写 accessCode？）", refusedB, summary(0, 0, 1),
        notConnected}},
  };
  auto entry = ClientForTest::findTunnel(*client, "a");
  entry->registered = true;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const int64_t seen = log->Snapshot(0, 0).second;
    const std::string doc = writeEdited([&](Config& c) { c.Tunnels = k.tunnels; }, k.extra);
    const std::string text = ReadAll(cfg->path);
    EXPECT_TRUE(reload());
    EXPECT_EQ(ConfigDocument(*cfg), doc);
    EXPECT_EQ(ReadAll(cfg->path), text);
    auto table = ClientForTest::tunnels(*client);
    ASSERT_EQ(table.size(), k.tunnels.size());
    for (const TunnelDef& d : k.tunnels) {
      ASSERT_EQ(table.count(d.Name), 1u) << d.Name;
      EXPECT_EQ(table[d.Name]->def, d);
      EXPECT_EQ(table[d.Name]->Source, "client");
    }
    EXPECT_EQ(table["a"], entry);
    EXPECT_TRUE(entry->registered);
    EXPECT_EQ(logLines(seen), k.lines);
  }
}

// Only what would stop a start refuses the file: it is reported once at WARN
// and the client runs on as it was.
TEST_F(Reload, DamagedFileChangesNothing) {
  start({Def("a", "tcp", "127.0.0.1:1")});
  const std::string path = cfg->path;
  struct Case {
    const char* what;
    std::string text;     // empty: no file
    std::string warning;  // empty: any refusal
  } cases[] = {
      {"damaged", "{\"serverAddr\": \"10.0.0.2\",\n  \"controlPort\": 70x}",
       "WARN 重新读取配置文件失败：配置文件损坏 " + path +
           ": 第 2 行第 20 列：syntax error（可删除该文件重新生成）"},
      {"wrong type", "{\"controlPort\": \"7000\"}", ""},
      {"missing", "", ""},
  };
  const std::string running = ConfigDocument(*cfg);
  auto entry = ClientForTest::findTunnel(*client, "a");
  entry->registered = true;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove(path);
    if (!k.text.empty()) WriteAll(path, k.text);
    const int64_t seen = log->Snapshot(0, 0).second;
    EXPECT_FALSE(reload());
    EXPECT_EQ(ConfigDocument(*cfg), running);
    EXPECT_EQ(ClientForTest::tunnels(*client).size(), 1u);
    EXPECT_EQ(ClientForTest::findTunnel(*client, "a"), entry);
    EXPECT_TRUE(entry->registered);
    EXPECT_EQ(std::filesystem::exists(path), !k.text.empty());
    if (!k.text.empty()) {
      EXPECT_EQ(ReadAll(path), k.text);
    }
    std::vector<std::string> lines = logLines(seen);
    ASSERT_EQ(lines.size(), 1u);
    if (k.warning.empty()) {
      // Unreadable or of the wrong type: the start-up's text.
      EXPECT_EQ(lines[0].rfind("WARN 重新读取配置文件失败：", 0), 0u) << lines[0];
    } else {
      EXPECT_EQ(lines[0], k.warning);
    }
  }
}

TEST_F(Reload, CommandLineValuesHoldUntilTheConsoleReplacesThem) {
  start({});
  // Start-up applied -name to the record, not to the file.
  client->KeepOverrides(Overrides{"", "", " cli-box "});
  cfg->ClientName = "cli-box";
  EXPECT_TRUE(reload());
  EXPECT_EQ(client->Settings().clientName, "cli-box");
  EXPECT_TRUE(hasLogLine(summary(0, 0, 0)));

  // A change the console refuses (its proxy cannot be stored) changes
  // nothing, the command-line value included.
  SettingsUpdate refused;
  refused.clientName = "refused-box";
  refused.serverProxy = "ftp://proxy.example:21";
  const auto failure = run(client->UpdateSettings(refused));
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->refused);
  EXPECT_TRUE(reload());
  EXPECT_EQ(client->Settings().clientName, "cli-box");

  SettingsUpdate u;
  u.clientName = "console-box";
  ASSERT_EQ(run(client->UpdateSettings(u)), std::nullopt);
  const std::string saved = fileText();
  const int64_t seen = log->Snapshot(0, 0).second;
  EXPECT_TRUE(reload());
  EXPECT_EQ(client->Settings().clientName, "console-box");
  EXPECT_EQ(logLines(seen), std::vector<std::string>{summary(0, 0, 0)});
  EXPECT_EQ(fileText(), saved);
}

}  // namespace
}  // namespace kestrune::test
