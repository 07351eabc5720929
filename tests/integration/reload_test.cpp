// SIGHUP makes the running client read config.json again: edits by hand
// are taken without a restart, only where they change something, with the
// warnings a start would give, and a file that would stop a start changes
// nothing. A reload takes the file exactly when -check passes it. The file
// is never written.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "console_http_client.h"
#include "forward_fixture.h"

namespace kestrune::test {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The file as the client reads it, changed by `edit`, written back; its text.
std::string editFile(const std::string& path, const std::function<void(Config&)>& edit) {
  LoadResult r = ReadConfig(path);
  EXPECT_TRUE(r.cfg) << r.err.value_or("");
  if (!r.cfg) return "";
  edit(*r.cfg);
  std::string text = ConfigDocument(*r.cfg);
  writeFile(path, text);
  return text;
}

std::string summary(const std::string& path, int added, int changed, int removed,
                    bool reconnect = false) {
  return Format("[INFO ] 已重新读取配置文件 %s：新增 %d，修改 %d，删除 %d%s\n", path,
                int64_t{added}, int64_t{changed}, int64_t{removed},
                reconnect ? "（连接设置已改变，重新连接）" : "");
}

// Waits until standard output holds `needle` `n` times.
::testing::AssertionResult loggedTimes(Process& p, std::string_view needle, size_t n) {
  for (int i = 0; i < 300 && p.countStdout(needle) < n; ++i) std::this_thread::sleep_for(50ms);
  if (p.countStdout(needle) == n) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << p.countStdout(needle) << " times \"" << needle << "\" in:\n"
         << p.out();
}

// Reads what the peer sends until it closes.
std::string readToEnd(tcp::socket& s) {
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

std::string echoed(tcp::socket& s, const std::string& text) {
  asio::write(s, asio::buffer(text));
  std::string back(text.size(), '\0');
  boost::system::error_code ec;
  asio::read(s, asio::buffer(back), ec);
  return back;
}

// A target that says who it is and closes.
std::function<void(tcp::socket&)> saying(std::string word) {
  return [word](tcp::socket& s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(word), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
  };
}

TEST(Reload, TunnelEditsAreTakenAndUnchangedTunnelsKeepTheirConnections) {
  LocalTCP echo(Echo), one(saying("one")), two(saying("two"));
  ForwardRun run;
  run.start({Tunnel("keep", "tcp", Local(echo.port)), Tunnel("edit", "tcp", Local(one.port)),
             Tunnel("drop", "udp", "127.0.0.1:9")});
  const std::string path = run.client.dir + "/config.json";
  // Counters grow as connections end: one has ended, one stays open.
  {
    auto done = run.open("keep");
    ASSERT_TRUE(done);
    EXPECT_EQ(echoed(*done, "hello"), "hello");
    done->shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readToEnd(*done), "");
  }
  ASSERT_EQ(run.countersReaching("keep", 5, 5), std::make_pair(int64_t(5), int64_t(5)));
  auto kept = run.open("keep");
  ASSERT_TRUE(kept);
  EXPECT_EQ(echoed(*kept, "hello"), "hello");

  const std::string text = editFile(path, [&](Config& c) {
    c.Tunnels = {Tunnel("keep", "tcp", Local(echo.port)), Tunnel("edit", "tcp", Local(two.port)),
                 Tunnel("new", "tcp", Local(echo.port))};
  });
  run.client.proc->signal(SIGHUP);
  ASSERT_TRUE(run.logged(summary(path, 1, 1, 1)));
  auto reg = run.server.waitMessage("register", 15s);
  ASSERT_TRUE(reg) << run.client.proc->out();
  for (const char* name : {"keep", "edit", "new"}) {
    EXPECT_NE(reg->find(Format("\"name\":\"%s\"", name)), std::string::npos) << *reg;
  }
  EXPECT_EQ(reg->find("\"drop\""), std::string::npos) << *reg;

  // The connection made before goes on, and once it ends its tunnel has
  // counted on from where it was.
  EXPECT_EQ(echoed(*kept, "again"), "again");
  kept->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readToEnd(*kept), "");
  EXPECT_EQ(run.countersReaching("keep", 15, 15), std::make_pair(int64_t(15), int64_t(15)));
  auto edited = run.open("edit");
  ASSERT_TRUE(edited);
  EXPECT_EQ(readToEnd(*edited), "two");
  auto added = run.open("new");
  ASSERT_TRUE(added);
  EXPECT_EQ(echoed(*added, "new"), "new");

  EXPECT_EQ(run.server.connections(), 1);
  EXPECT_EQ(ReadFile(path), text);
}

// Starts a client with one tunnel and waits until it has registered it;
// the path of its file.
std::string startRegistered(ControlRun& run) {
  run.start({Tunnel("a", "tcp", "127.0.0.1:1")});
  EXPECT_TRUE(run.connected());
  EXPECT_TRUE(run.server.waitMessage("register", 15s));
  return run.dir + "/config.json";
}

TEST(Reload, ChangedConnectionSettingsReconnectOnce) {
  ControlRun run;
  const std::string path = startRegistered(run);

  const std::string text = editFile(path, [](Config& c) { c.ClientName = "renamed"; });
  run.client->signal(SIGHUP);
  ASSERT_TRUE(run.logged(summary(path, 0, 0, 0, true)));
  ASSERT_TRUE(run.server.waitConnections(2, 15s)) << run.client->out();
  std::vector<std::string> auths;
  for (int i = 0; i < 2; ++i) auths.push_back(run.server.waitMessage("auth", 15s).value_or(""));
  EXPECT_NE(auths[0].find("\"clientName\":\"test-client\""), std::string::npos) << auths[0];
  EXPECT_NE(auths[1].find("\"clientName\":\"renamed\""), std::string::npos) << auths[1];
  ASSERT_TRUE(run.server.waitMessage("register", 15s)) << run.client->out();

  // Read again unchanged: no further reconnect.
  run.client->signal(SIGHUP);
  ASSERT_TRUE(run.logged(summary(path, 0, 0, 0)));
  EXPECT_EQ(run.server.connections(), 2);
  EXPECT_EQ(run.client->countStdout("（连接设置已改变，重新连接）"), 1u);
  EXPECT_EQ(ReadFile(path), text);
}

// -check on the client's data directory: its exit status and what it printed.
std::pair<int, std::string> check(const std::string& dir) {
  Process p(KESTRUNE_CLIENT_BIN, {"-check", "-dir", dir}, {"KESTRUNE_QUIET="});
  const int status = p.wait();
  return {status, p.out() + p.err()};
}

TEST(Reload, WarningsAreReportedAndTheFileIsTaken) {
  ControlRun run;
  const std::string path = startRegistered(run);
  std::string text =
      editFile(path, [](Config& c) { c.Tunnels.push_back(Tunnel("b", "tcp", "1")); });
  text = R"({"accesCode": "x",)" + text.substr(1);
  writeFile(path, text);
  const std::vector<std::string> warnings = {
      "[WARN ] 配置文件中的未知字段 accesCode（是否想写 accessCode？）\n",
      "[WARN ] 配置文件中的隧道 tunnels[1]（b）有误：内网目标地址格式不正确，应为 地址:端口，例如 "
      "127.0.0.1:8080\n"};
  // -check passes it, with the same warnings.
  auto [status, checked] = check(run.dir);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_EQ(checked, warnings[0] + warnings[1]);

  run.client->signal(SIGHUP);
  ASSERT_TRUE(run.logged(summary(path, 1, 0, 0)));
  // Said before the summary, in the order of a start.
  const std::string out = run.client->out();
  const size_t first = out.find(warnings[0]), second = out.find(warnings[1]),
               taken = out.find(summary(path, 1, 0, 0));
  EXPECT_LT(first, second) << out;
  EXPECT_LT(second, taken) << out;
  // The tunnel the console would refuse is registered as written, on the
  // same session.
  auto reg = run.server.waitMessage("register", 15s);
  ASSERT_TRUE(reg) << run.client->out();
  EXPECT_NE(reg->find(R"("name":"b")"), std::string::npos) << *reg;
  EXPECT_NE(reg->find(R"("localAddr":"1")"), std::string::npos) << *reg;
  EXPECT_EQ(run.server.connections(), 1);
  EXPECT_EQ(ReadFile(path), text);
}

TEST(Reload, DamagedFileChangesNothing) {
  ControlRun run;
  const std::string path = startRegistered(run);
  const std::string good = ReadFile(path);
  struct Case {
    const char* what;
    std::string text;  // empty: no file
    std::string logged;
  } cases[] = {
      {"damaged", "{\"serverAddr\": \"10.0.0.2\",\n",
       "[WARN ] 重新读取配置文件失败：配置文件损坏 " + path + ": 第 2 行第 1 列："},
      {"wrong type", R"({"controlPort": "7000", "tunnels": []})",
       "[WARN ] 重新读取配置文件失败：配置文件损坏 " + path + ": "},
      {"missing", "", "[WARN ] 重新读取配置文件失败：open " + path + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    if (!c.text.empty()) writeFile(path, c.text);
    // -check refuses it too.
    EXPECT_EQ(check(run.dir).first, 1);
    const size_t before = run.client->countStdout("重新读取配置文件失败");
    run.client->signal(SIGHUP);
    ASSERT_TRUE(loggedTimes(*run.client, "重新读取配置文件失败", before + 1));
    EXPECT_TRUE(run.logged(c.logged));
    EXPECT_EQ(std::filesystem::exists(path), !c.text.empty());
    if (!c.text.empty()) {
      EXPECT_EQ(ReadFile(path), c.text);
    }
  }

  // The running settings are still those of the good file.
  writeFile(path, good);
  run.client->signal(SIGHUP);
  ASSERT_TRUE(run.logged(summary(path, 0, 0, 0)));
  EXPECT_EQ(run.client->countStdout("已重新读取配置文件"), 1u);
  EXPECT_EQ(run.server.connections(), 1);
  EXPECT_EQ(run.server.count("register"), 1);
  EXPECT_EQ(ReadFile(path), good);
}

TEST(Reload, ConsoleMovesAndWhatItSavedIsKept) {
  std::string dir = MakeTempDir();
  const std::string path = dir + "/config.json";
  Config cfg = defaultConfig();
  cfg.ServerAddr = "127.0.0.1";
  cfg.AccessCode = "x";
  cfg.ControlPort = ClosedPort();
  cfg.ClientName = "file-box";
  cfg.LocalWebPort = FreePort();
  WriteClientConfig(dir, cfg);
  auto p = ClientProcess({"-dir", dir, "-name", "cli-box"}, {"KESTRUNE_QUIET="});
  // The hint comes once SIGHUP is taken over; before that it ends the process.
  ASSERT_TRUE(p->waitStdout("按 Ctrl+C 停止服务")) << p->out();
  ConsoleHttp http("127.0.0.1", static_cast<int>(cfg.LocalWebPort));
  const std::string unchanged = summary(path, 0, 0, 0);

  // The name given on the command line holds over the untouched file.
  p->signal(SIGHUP);
  ASSERT_TRUE(loggedTimes(*p, unchanged, 1));
  EXPECT_NE(http.send("GET", "/api/config").body.find("\"clientName\":\"cli-box\""),
            std::string::npos);

  // What the console saved is what a reload finds.
  ASSERT_EQ(http.send("POST", "/api/config", R"({"clientName":"console-box"})").status, 200u);
  ASSERT_EQ(http.send("POST", "/api/tunnels/save",
                      R"({"name":"ssh","type":"tcp","localAddr":"127.0.0.1:22"})")
                .status,
            200u);
  const std::string saved = ReadFile(path);
  p->signal(SIGHUP);
  ASSERT_TRUE(loggedTimes(*p, unchanged, 2));
  EXPECT_NE(http.send("GET", "/api/config").body.find("\"clientName\":\"console-box\""),
            std::string::npos);
  EXPECT_NE(http.send("GET", "/api/status").body.find("\"name\":\"ssh\""), std::string::npos);
  EXPECT_EQ(ReadFile(path), saved);

  // A new port: the console listens there, and no longer on the old one.
  const int moved = FreePort();
  editFile(path, [&](Config& c) { c.LocalWebPort = moved; });
  p->signal(SIGHUP);
  ASSERT_TRUE(loggedTimes(*p, unchanged, 3));
  ASSERT_TRUE(Logged(*p, Format("[OK   ] 本地管理界面：http://127.0.0.1:%d/\n", moved)));
  EXPECT_EQ(ConsoleHttp("127.0.0.1", moved).send("GET", "/api/status").status, 200u);
  EXPECT_THROW(http.send("GET", "/api/status"), boost::system::system_error);
  EXPECT_EQ(p->countStdout("本地管理界面：http://"), 2u);
}

}  // namespace
}  // namespace kestrune::test
