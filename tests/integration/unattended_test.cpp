// The client on a machine nobody watches: one instance per data directory,
// configuration mistakes reported, a file completed by hand picked up, no
// browser on a headless box, and health and metrics for monitors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "console_http_client.h"
#include "forward_fixture.h"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, with no error raised.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the text is flushed and the file closed before this returns.
// Callers may rename the file or start a process that reads it straight away.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::trunc) << text;
}

TEST(Unattended, OneInstancePerDataDirectory) {
  std::string dir = MakeTempDir();
  auto first = StartClient(dir);
  ASSERT_TRUE(first->waitStdout("按 Ctrl+C 停止服务")) << first->err();
  auto second = StartClient(dir);
  EXPECT_EQ(second->wait(), 1);
  EXPECT_EQ(second->err(), Format("错误: 数据目录已被另一个 kestrune-client 使用：%s（pid %d）\n",
                                  dir, first->pid()));
  // The claim ends with the process, however it ends.
  first->signal(SIGKILL);
  // Waits until the killed process is really gone; otherwise the third client could start while
  // the first still holds the directory.
  first->wait();
  auto third = StartClient(dir);
  EXPECT_TRUE(third->waitStdout("按 Ctrl+C 停止服务")) << third->err();
}

TEST(Unattended, ConfigMistakesAreReported) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  std::string dir = MakeTempDir();
  // Holds one misspelt field at the top level, one inside a tunnel, and a tunnel address without a
  // port, so that the warnings have to name both the place and the mistake.
  writeFile(fs::path(dir) / "config.json",
            Format(R"({"serverAddr": "127.0.0.1", "accessCode": "test-code", "controlPort": %d,
  "dataPort": %d, "ClientName": "x", "server": "10.0.0.9",
  "tunnels": [
    {"name": "good", "type": "tcp", "localAddr": "127.0.0.1:1", "local_addr": "127.0.0.1:2"},
    {"name": "bad", "type": "tcp", "localAddr": "127.0.0.1"}
  ]})",
                   server.controlPort(), server.dataPort()));
  auto p = StartClient(dir, {}, {"KESTRUNE_QUIET="});
  auto reg = server.waitMessage("register", 15s);
  ASSERT_TRUE(reg) << p->out();
  EXPECT_NE(reg->find("\"good\""), std::string::npos) << *reg;
  // The faulty tunnel is reported but not dropped: it goes to the server in the same register
  // message as the good one.
  EXPECT_NE(reg->find("\"bad\""), std::string::npos) << *reg;
  // Standard output may lag behind the registration on a busy machine.
  ASSERT_TRUE(Logged(*p, "配置文件中的隧道 tunnels[1]（bad）有误"));
  // Copied only after the tunnel warning has appeared, for the checks on the complete lines below.
  std::string out = p->out();
  for (const char* line : {
           "[WARN ] 配置文件中的未知字段 server（是否想写 serverAddr？）\n",
           "[WARN ] 配置文件中的未知字段 tunnels[0].local_addr（是否想写 localAddr？）\n",
           "[WARN ] 配置文件中的隧道 tunnels[1]（bad）有误：内网目标地址格式不正确，应为 "
           "地址:端口，例如 127.0.0.1:8080\n",
       }) {
    EXPECT_EQ(p->countStdout(line), 1u) << line << out;
  }
  // This field must pass without any mention, unlike the two unknown ones above.
  EXPECT_EQ(out.find("ClientName"), std::string::npos) << out;
}

// Without a console the file is the only way in: the client picks up the
// completed file by itself, overrides included, and shrugs off a damaged one.
TEST(Unattended, CompletedFileIsPickedUp) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  std::string dir = MakeTempDir();
  Config cfg = ClientConfigFor(server);
  // Saved without an address, so the error expected below names only the access code: the address
  // given by -server already counts.
  cfg.ServerAddr = "";  // comes from -server
  cfg.AccessCode = "";
  WriteClientConfig(dir, cfg);
  auto p = StartClient(dir, {"-server", "127.0.0.1"}, {"KESTRUNE_QUIET="});
  ASSERT_TRUE(Logged(*p, "[ERROR] 配置不完整：还没填接入码"));

  fs::path file = fs::path(dir) / "config.json";
  // Written beside and renamed over, so no poll sees it half-written.
  writeFile(file.string() + ".new", "{\"accessCode\": ");
  fs::rename(file.string() + ".new", file);
  ASSERT_TRUE(Logged(*p, "[WARN ] 重新读取配置文件失败：配置文件损坏 " + file.string() + ": "));
  std::this_thread::sleep_for(500ms);  // several polls
  // The damaged file stays in place over several polls, yet is reported once and not at each poll.
  EXPECT_EQ(p->countStdout("重新读取配置文件失败"), 1u) << p->out();
  EXPECT_EQ(server.connections(), 0);

  cfg.AccessCode = "test-code";
  // ServerAddr is still empty in the file written next, so the connection awaited below also shows
  // that -server survives the reload.
  cfg.Tunnels = {Tunnel("late", "tcp", "127.0.0.1:1")};
  WriteClientConfig(dir, cfg);
  ASSERT_TRUE(Logged(*p, "[INFO ] 已重新读取配置文件 " + file.string()));
  ASSERT_TRUE(server.waitConnections(1, 15s)) << p->out();
  auto reg = server.waitMessage("register", 15s);
  ASSERT_TRUE(reg) << p->out();
  EXPECT_NE(reg->find("\"late\""), std::string::npos) << *reg;
}

// A stand-in for the desktop's opener that is noisy on both outputs.
struct FakeOpener {
  // The members bin and mark are initialized before this body runs, although they are declared
  // further down, so both paths can be used here.
  FakeOpener() {
    fs::path script = bin / "xdg-open";
    writeFile(script, "#!/bin/sh\necho OPENER-NOISE\necho OPENER-NOISE >&2\necho \"$1\" > \"" +
                          mark.string() + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // The script's directory comes first in PATH, so it is found before a real xdg-open, while the
  // rest of PATH stays usable.
  std::vector<std::string> env(const std::string& display) const {
    return {"KESTRUNE_QUIET=", "PATH=" + bin.string() + ":" + std::getenv("PATH"),
            "DISPLAY=" + display, "WAYLAND_DISPLAY="};
  }
  // Polls every 50 ms until the limit. The shell creates the mark when it sets up the redirection,
  // before echo writes the address, so an existing but empty file does not count yet.
  bool opened(std::chrono::milliseconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (fs::exists(mark) && !readFile(mark).empty()) return true;
    }
    return false;
  }
  fs::path bin = MakeTempDir();
  fs::path mark = fs::path(MakeTempDir()) / "opened";
};

TEST(Unattended, BrowserOpener) {
  FakeOpener opener;
  {
    std::string dir = MakeTempDir();
    auto p = ClientProcess({"-dir", dir}, opener.env(":77"));
    ASSERT_TRUE(opener.opened(10s)) << p->out();
    EXPECT_TRUE(readFile(opener.mark).starts_with("http://127.0.0.1:"));
    // Leaves time for noise that slipped through to reach the captured output, since the checks
    // below look for something absent.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(p->out().find("OPENER-NOISE"), std::string::npos) << p->out();
    EXPECT_EQ(p->err().find("OPENER-NOISE"), std::string::npos) << p->err();
  }
  // Without this the mark of the first run would make opened() true for the second.
  fs::remove(opener.mark);
  std::string dir = MakeTempDir();
  auto p = ClientProcess({"-dir", dir}, opener.env(""));
  EXPECT_TRUE(p->waitStdout("（自动打开浏览器失败，请手动访问 http://")) << p->out();
  EXPECT_FALSE(opener.opened(300ms));
}

// The samples of a Prometheus text, as the reference parser reads them:
// "name{label=value,...}" -> value.
std::map<std::string, double> parseMetrics(const std::string& text) {
  // The parser runs in a Python process that reads the text from this file and prints one line per
  // sample, key and value separated by a tab. Labels are sorted by name, so a key doesn't depend
  // on the order the client writes them in, as in
  // "kestrune_tunnel_registered{source=client,tunnel=echo,type=tcp}".
  fs::path file = fs::path(MakeTempDir()) / "metrics.txt";
  writeFile(file, text);
  Process py("/usr/bin/python3",
             {"-c",
              "import sys\n"
              "from prometheus_client.parser import text_string_to_metric_families\n"
              "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
              "  for s in f.samples:\n"
              "    l = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
              "    print(s.name + '{' + l + '}\\t' + repr(s.value))\n",
              file.string()});
  // Text the parser rejects raises an exception in Python, which ends it with a nonzero status and
  // fails the test here.
  EXPECT_EQ(py.wait(20s), 0) << py.err();
  std::map<std::string, double> out;
  std::istringstream lines(py.out());
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = std::stod(line.substr(tab + 1));
  }
  return out;
}

TEST(Unattended, HealthAndMetrics) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  LocalTCP echo(Echo);
  std::string dir = MakeTempDir();
  Config cfg = ClientConfigFor(server);
  // A quote and a backslash have to be escaped inside a Prometheus label value, so this name tests
  // the escaping.
  const std::string odd = "a\"b\\c";
  cfg.Tunnels = {Tunnel("echo", "tcp", Local(echo.port)), Tunnel(odd, "udp", "127.0.0.1:9")};
  // A port taken from FreePort rather than the test server's keeps the first client from reaching
  // the server, which is the state /healthz has to answer with 503.
  cfg.ControlPort = FreePort();  // offline first
  WriteClientConfig(dir, cfg);
  ConsoleHttp http("127.0.0.1", static_cast<int>(cfg.LocalWebPort));
  {
    auto p = ClientProcess({"-dir", dir}, {"KESTRUNE_QUIET="});
    ASSERT_TRUE(p->waitStdout(" 配置界面：")) << p->out();
    auto r = http.send("GET", "/healthz");
    EXPECT_EQ(r.status, 503u);
    EXPECT_TRUE(r.body.starts_with("{\"ok\":false,\"state\":\"")) << r.body;
    EXPECT_EQ(r.ctype, "application/json; charset=utf-8");
  }
  cfg.ControlPort = server.controlPort();
  WriteClientConfig(dir, cfg);
  auto p = ClientProcess({"-dir", dir}, {"KESTRUNE_QUIET="});
  ASSERT_TRUE(server.waitMessage("register", 15s)) << p->out();
  // The server sees the registration before the client has its answer, so the client's own line is
  // awaited before /healthz is asked.
  ASSERT_TRUE(Logged(*p, "隧道 echo 注册成功"));
  auto r = http.send("GET", "/healthz");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"ok\":true,\"state\":\"online\"}\n");
  // Read-only, but a foreign Host is still shut out; other paths get the page.
  EXPECT_EQ(http.send("GET", "/metrics", "", {{"Host", "evil.example"}}).status, 403u);
  EXPECT_EQ(http.send("GET", "/healthz/").ctype, "text/html; charset=utf-8");

  int port = server.publicPort("echo");
  ASSERT_GT(port, 0);
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(port)});
    asio::write(s, asio::buffer(std::string("hello")));
    // Closing only the sending side ends the stream for the echo service while the reply can still
    // come back. The read below then runs until the end of the stream, with 5 of the 16 bytes
    // filled.
    s.shutdown(tcp::socket::shutdown_send);
    char buf[16];
    boost::system::error_code ec;
    size_t got = asio::read(s, asio::buffer(buf), ec);
    EXPECT_EQ(std::string(buf, got), "hello");
  }
  const std::string echoLabels = "{source=client,tunnel=echo,type=tcp}";
  std::map<std::string, double> m;
  // The counters may settle a little after the user's connection has ended, so they are read up to
  // 50 times, 100 ms apart. If they never settle, the loop just ends and the checks below fail
  // with the last values.
  for (int i = 0; i < 50; ++i) {
    auto res = http.send("GET", "/metrics");
    ASSERT_EQ(res.status, 200u);
    EXPECT_EQ(res.ctype, "text/plain; version=0.0.4; charset=utf-8");
    m = parseMetrics(res.body);
    if (m["kestrune_tunnel_connections_total" + echoLabels] == 1 &&
        m["kestrune_tunnel_active_connections" + echoLabels] == 0)
      break;
    std::this_thread::sleep_for(100ms);
  }
  // The 5 bytes of "hello" went through once in each direction, so both counters must show exactly
  // 5.
  EXPECT_EQ(m["kestrune_tunnel_in_bytes_total" + echoLabels], 5);
  EXPECT_EQ(m["kestrune_tunnel_out_bytes_total" + echoLabels], 5);
  EXPECT_EQ(m["kestrune_tunnel_connections_total" + echoLabels], 1);
  EXPECT_EQ(m["kestrune_tunnel_active_connections" + echoLabels], 0);
  EXPECT_EQ(m["kestrune_tunnel_registered" + echoLabels], 1);
  // The parser undoes the escaping, so the key holds the raw name. Looking it up with count()
  // shows that the sample exists, whereas indexing the map would insert a missing key with the
  // value 0.
  EXPECT_EQ(m.count("kestrune_tunnel_registered{source=client,tunnel=" + odd + ",type=udp}"), 1u);
  EXPECT_EQ(m["kestrune_client_state{state=online}"], 1);
  EXPECT_EQ(m["kestrune_client_state{state=offline}"], 0);
  EXPECT_EQ(m["kestrune_client_state{state=connecting}"], 0);
  EXPECT_EQ(m["kestrune_client_sessions_total{}"], 1);
  EXPECT_GE(m["kestrune_client_uptime_seconds{}"], 0);
  EXPECT_GE(m["kestrune_log_entries_total{level=OK}"], 3);
  EXPECT_EQ(m.count("kestrune_log_entries_total{level=WARN}"), 1u);
  EXPECT_GT(m["process_open_fds{}"], 3);
  EXPECT_GT(m["process_resident_memory_bytes{}"], 1e6);
}

}  // namespace
}  // namespace kestrune::test
