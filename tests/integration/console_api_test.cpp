// The console's HTTP API, served in-process on a free loopback port and
// spoken to over real connections.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/client.h"
#include "common/blocking.h"
#include "console/embedded.h"
#include "console/server.h"
#include "console_http_client.h"
#include "support/client_for_test.h"
#include "support/process.h"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Reply = ConsoleHttp::Reply;

const char kJson[] = "application/json; charset=utf-8";

class ConsoleApi : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTRUNE_QUIET", "1", 1);
    cfg->path = dir + "/config.json";
    cfg->ServerAddr = "old.example";
    cfg->AccessCode = "AC";
    cfg->Token = "tok";
    cfg->ClientName = "me";
    TunnelDef t;
    t.Name = "keep";
    t.Type = "tcp";
    t.LocalAddr = "127.0.0.1:22";
    cfg->Tunnels = {t};
    client = Client::New(cfg, dir + "/", log, io.get_executor());
    // The free port may be taken again before we listen; try a few.
    for (int i = 0; i < 5 && !started; ++i) {
      cfg->LocalWebPort = FreePort();
      started = console::StartLocalWeb(client, log, io.get_executor()).has_value();
    }
    ASSERT_TRUE(started);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    // A save still running on the blocking-work thread holds an executor of
    // io; it must be done before io goes.
    boost::asio::post(BlockingExecutor(), boost::asio::use_future).get();
  }

  Reply send(const std::string& method, const std::string& target, const std::string& body = "",
             const ConsoleHttp::Headers& headers = {}) {
    return http().send(method, target, body, headers);
  }
  ConsoleHttp http() { return ConsoleHttp("127.0.0.1", static_cast<int>(cfg->LocalWebPort)); }

  void addServerTunnel(const std::string& name) {
    auto t = std::make_shared<LocalTunnel>();
    t->def.Name = name;
    t->def.Type = "tcp";
    t->Source = "server";
    ClientForTest::plantTunnel(*client, std::move(t));
  }

  std::string dir = MakeTempDir();
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::shared_ptr<Logger> log = std::make_shared<Logger>("", 800);
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<Client> client;
  std::vector<std::thread> threads;
  bool started = false;
};

TEST_F(ConsoleApi, RouteTable) {
  addServerTunnel("<srv>");
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string answer;  // the whole JSON body, without its line feed
  };
  const std::vector<Case> cases = {
      {"GET", "/api/tunnels/save", "", 405, R"({"error":"只支持 POST"})"},
      {"post", "/api/tunnels/save", "{}", 405, R"({"error":"只支持 POST"})"},
      {"POST", "/api/tunnels/save", "", 400, R"({"error":"请求格式错误"})"},
      {"POST", "/api/tunnels/save", "not json", 400, R"({"error":"请求格式错误"})"},
      {"POST", "/api/tunnels/save", "[1]", 400, R"({"error":"请求格式错误"})"},
      {"POST", "/api/tunnels/save", R"({"name":"a","remotePort":"80"})", 400,
       R"({"error":"请求格式错误"})"},
      {"POST", "/api/tunnels/save", R"({"name":"a","remotePort":1.5})", 400,
       R"({"error":"请求格式错误"})"},
      {"POST", "/api/tunnels/save", "null", 400, R"({"error":"隧道名不能为空"})"},
      {"POST", "/api/tunnels/save", R"({"name":"a","type":"http","localAddr":"h:1"} trailing)", 400,
       R"({"error":"本地穿透目前支持 TCP / UDP"})"},
      {"POST", "/api/tunnels/save", R"({"NAME":"<srv>","type":"tcp","localAddr":"h:1"})", 400,
       R"({"error":"隧道 \u003csrv\u003e 由服务端控制台定义，请到服务端的 Web 控制台修改"})"},
      {"POST", "/api/tunnels/delete", "", 400, R"({"error":"缺少 name 参数"})"},
      {"POST", "/api/tunnels/delete?name=", "", 400, R"({"error":"缺少 name 参数"})"},
      {"POST", "/api/tunnels/delete?name=nope", "", 400, R"({"error":"本地没有这条隧道"})"},
      {"GET", "/api/tunnels/delete?name=%3Csrv%3E", "", 400,
       R"({"error":"隧道 \u003csrv\u003e 由服务端控制台定义，请到服务端的 Web 控制台删除"})"},
      {"PUT", "/api/config", "{}", 405, R"({"error":"只支持 GET/POST"})"},
      {"DELETE", "/api/config", "", 405, R"({"error":"只支持 GET/POST"})"},
      {"get", "/api/config", "", 405, R"({"error":"只支持 GET/POST"})"},
      {"POST", "/api/config", "", 400, R"({"error":"请求格式错误"})"},
      {"GET", "/api/reconnect", "", 200, R"({"ok":true})"},
      {"POST", "/api/reconnect?x=1", "", 200, R"({"ok":true})"},
      {"POST", "/api/tunnels/save", R"({"name":"new","type":" TCP ","localAddr":":8080"})", 200,
       R"({"ok":true})"},
      {"GET", "/api/tunnels/delete?name=new", "", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Reply r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.ctype, kJson);
    EXPECT_EQ(r.body, c.answer + "\n");
  }
  // The two successful edits went through the whole path: saved and gone.
  ASSERT_EQ(cfg->Tunnels.size(), 1u);
  EXPECT_EQ(cfg->Tunnels[0].Name, "keep");
}

TEST_F(ConsoleApi, StatusAndSettingsBodies) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Reply r = send(method, "/api/status?x=1");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.ctype, kJson);
    ASSERT_EQ(r.body.back(), '\n');
    json::object o = json::parse(r.body).as_object();
    EXPECT_EQ(o.size(), 17u);
    EXPECT_EQ(o["serverAddr"], "old.example");
    ASSERT_EQ(o["tunnels"].as_array().size(), 1u);
    EXPECT_EQ(o["tunnels"].as_array()[0].as_object()["autoPort"], true);
  }
  Reply r = send("GET", "/api/config");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"accessCode":"AC","clientName":"me","configPath":")" + cfg->path +
                        R"(","controlPort":7000,"dataPort":7001,"localWebBind":"127.0.0.1",)"
                        R"("localWebPort":)" +
                        std::to_string(cfg->LocalWebPort) +
                        R"(,"serverAddr":"old.example","token":"tok"})" + "\n");
}

TEST_F(ConsoleApi, LogsAfter) {
  for (int i = 0; i < 30; ++i) log->Info("line %d", i);
  int64_t last = log->Snapshot(0, 0).second;
  ASSERT_GT(last, 30);
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 0},
      {"?after=", 0},
      {"?after=abc", 0},
      {"?after=-1", 0},
      {"?after=12abc", 0},
      {"?after=12", 12},
      {"?after=%2B12", 12},
      {"?after=" + std::to_string(last), last},
      {"?after=99999999999999999999", last},
      {"?after=-99999999999999999999", 0},
  };
  for (const auto& [query, after] : cases) {
    SCOPED_TRACE(query);
    Reply r = send("GET", "/api/logs" + query);
    EXPECT_EQ(r.status, 200u);
    ASSERT_EQ(r.body.back(), '\n');
    json::object o = json::parse(r.body).as_object();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.begin()->key(), "items");  // keys in ascending order
    EXPECT_EQ(o["last"].as_int64(), last);
    const json::array& items = o["items"].as_array();
    ASSERT_EQ(static_cast<int64_t>(items.size()), last - after);
    if (!items.empty()) {
      EXPECT_EQ(items[0].as_object().at("seq").as_int64(), after + 1);
    }
  }
}

TEST_F(ConsoleApi, SettingsUpdate) {
  struct Case {
    std::string body;
    unsigned status;
    std::string serverAddr, accessCode, token, clientName;
    int64_t controlPort;
  };
  const std::vector<Case> cases = {
      {"{}", 200, "old.example", "AC", "tok", "me", 7000},
      {R"({"serverAddr":"  1.2.3.4  ","accessCode":" AbC "})", 200, "1.2.3.4", "AbC", "tok", "me",
       7000},
      {R"({"controlPort":0,"clientName":" box "})", 200, "1.2.3.4", "AbC", "tok", "box", 7000},
      {R"({"controlPort":70000})", 200, "1.2.3.4", "AbC", "tok", "box", 7000},
      {R"({"controlPort":7100,"token":null})", 200, "1.2.3.4", "AbC", "tok", "box", 7100},
      {R"({"token":""})", 200, "1.2.3.4", "AbC", "", "box", 7100},
      {R"({"SERVERADDR":"q","controlPort":"7200"})", 400, "1.2.3.4", "AbC", "", "box", 7100},
      {R"({"serverAddr":"z","token":5})", 400, "1.2.3.4", "AbC", "", "box", 7100},
      {R"({"SERVERADDR":"q"} junk)", 200, "q", "AbC", "", "box", 7100},
      {"null", 200, "q", "AbC", "", "box", 7100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fs::remove(cfg->path);
    Reply r = send("POST", "/api/config", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 200 ? "{\"ok\":true}\n" : "{\"error\":\"请求格式错误\"}\n");
    EXPECT_EQ(fs::exists(cfg->path), c.status == 200);
    EXPECT_EQ(cfg->ServerAddr, c.serverAddr);
    EXPECT_EQ(cfg->AccessCode, c.accessCode);
    EXPECT_EQ(cfg->Token, c.token);
    EXPECT_EQ(cfg->ClientName, c.clientName);
    EXPECT_EQ(cfg->ControlPort, c.controlPort);
  }
  auto saved = LoadConfig(cfg->path);
  ASSERT_TRUE(saved.cfg);
  EXPECT_EQ(saved.cfg->ServerAddr, "q");
  EXPECT_EQ(saved.cfg->ControlPort, 7100);
  int updated = 0;
  for (const auto& e : log->Snapshot(0, 0).first) updated += e.Msg == "客户端配置已更新，准备重连";
  EXPECT_EQ(updated, 8);
}

TEST_F(ConsoleApi, ProxySettingIsShownMaskedAndKeptWhenSentBackMasked) {
  const std::string stored = "socks5://u:pw-secret@127.0.0.1:1080";
  const std::string masked = "socks5://u:***@127.0.0.1:1080";
  cfg->ServerProxy = stored;
  EXPECT_NE(send("GET", "/api/config")
                .body.find(R"("serverAddr":"old.example","serverProxy":")" + masked +
                           R"(","token":"tok"})"),
            std::string::npos);
  const std::string maskRefusal = "代理密码显示为 ***，改了代理地址或用户名时请重新填写密码";
  struct Case {
    std::string body;
    unsigned status;
    std::string error;  // when refused: nothing else changes either
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {R"({"serverProxy":")" + masked + R"(","clientName":"a"})", 200, "", stored},
      {R"({"clientName":"b"})", 200, "", stored},
      {R"({"serverProxy":"socks5://u:***@other:1080","clientName":"c"})", 400, maskRefusal, stored},
      {R"({"serverProxy":"http://h","clientName":"c"})", 400,
       "代理地址格式不正确：缺少端口，应为 主机:端口，例如 127.0.0.1:3128", stored},
      {R"({"serverProxy":7})", 400, "请求格式错误", stored},
      {R"({"serverProxy":" http://v:new@h:3128 "})", 200, "", "http://v:new@h:3128"},
      {R"({"serverProxy":""})", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string nameBefore = cfg->ClientName;
    Reply r = send("POST", "/api/config", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, R"({"error":")" + c.error + "\"}\n");
      EXPECT_EQ(cfg->ClientName, nameBefore);
    }
    EXPECT_EQ(cfg->ServerProxy, c.proxy);
  }
  // An empty proxy leaves the key out, as before there was one.
  EXPECT_EQ(send("GET", "/api/config").body.find("serverProxy"), std::string::npos);
  for (const auto& e : log->Snapshot(0, 0).first) {
    EXPECT_EQ(e.Msg.find("pw-secret"), std::string::npos) << e.Msg;
  }
}

TEST_F(ConsoleApi, SettingsSaveFailure) {
  std::ofstream(dir + "/blocker") << "x";
  cfg->path = dir + "/blocker/config.json";
  Reply r = send("POST", "/api/config", R"({"clientName":"kept"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body.rfind(R"({"error":"保存失败: )", 0), 0u) << r.body;
  EXPECT_EQ(cfg->ClientName, "kept");
}

TEST_F(ConsoleApi, EveryOtherPathIsThePage) {
  const std::string page(EmbeddedFiles().at("web/index.html"));
  for (const char* target :
       {"/", "/index.html", "/favicon.ico", "/api/unknown", "/api/status/", "/api", "/etc/passwd",
        "/../../etc/passwd", "//api/status", "/web/index.html", "/?after=1"}) {
    SCOPED_TRACE(target);
    Reply r = send("GET", target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.ctype, "text/html; charset=utf-8");
    EXPECT_EQ(r.cacheControl, "no-cache");
    EXPECT_EQ(r.body, page);
  }
}

TEST_F(ConsoleApi, ForeignHostsAndCrossSiteWritesAreRefused) {
  struct Case {
    std::string method, target;
    ConsoleHttp::Headers headers;
    unsigned status;
  };
  const std::string self = "127.0.0.1:" + std::to_string(cfg->LocalWebPort);
  const std::vector<Case> cases = {
      {"GET", "/api/status", {{"Host", "evil.example:" + std::to_string(cfg->LocalWebPort)}}, 403},
      {"GET", "/", {{"Host", "rebind.attacker.test"}}, 403},
      {"GET", "/api/config", {{"Host", "localhost.attacker.test"}}, 403},
      {"GET", "/api/config", {{"Host", "localhost:1"}}, 200},
      {"GET", "/api/status", {{"Host", "[::1]:7600"}}, 200},
      {"GET", "/api/status", {{"Sec-Fetch-Site", "cross-site"}}, 200},
      {"POST", "/api/reconnect", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/api/reconnect", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"POST",
       "/api/reconnect",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://" + self}},
       200},
      {"POST", "/api/config", {{"Origin", "http://evil.example"}}, 403},
      {"GET", "/api/config", {{"Origin", "http://evil.example"}}, 200},
      {"POST", "/api/tunnels/save", {{"Origin", "null"}}, 403},
      {"GET", "/api/tunnels/delete?name=keep", {{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers[0].second);
    Reply r = send(c.method, c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.ctype, kJson);
      EXPECT_EQ(r.body.rfind(R"({"error":"拒绝)", 0), 0u) << r.body;
    }
  }
  EXPECT_EQ(cfg->Tunnels.size(), 1u);
  EXPECT_EQ(cfg->ServerAddr, "old.example");
  // A script without browser headers deletes with a plain GET.
  EXPECT_EQ(send("GET", "/api/tunnels/delete?name=keep").status, 200u);
  EXPECT_TRUE(cfg->Tunnels.empty());
}

TEST_F(ConsoleApi, StalledClientDoesNotBlockOthers) {
  ConsoleHttp stalled = http();
  auto sock = stalled.rawConnection();
  boost::asio::write(sock, boost::asio::buffer(std::string("GET /api/status HTTP/1.1\r\nHo")));
  ConsoleHttp kept = http();
  for (int i = 0; i < 3; ++i) {
    Reply r = kept.send("GET", "/api/status", "", {}, true);  // one connection, kept alive
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.keepAlive);
  }
  Reply head = send("HEAD", "/api/status");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace kestrune::test
