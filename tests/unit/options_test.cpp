#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <map>

#include "app/banner.h"
#include "app/options.h"
#include "app/paths.h"
#include "client/client.h"

namespace kestrune {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(Options, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string dir, server;
    bool noWeb, open;
  } cases[] = {
      {{}, "", "", false, false},
      {{"-dir", "/srv/k"}, "/srv/k", "", false, false},
      {{"-dir=/srv/k"}, "/srv/k", "", false, false},
      {{"--dir", "/srv/k"}, "/srv/k", "", false, false},
      {{"--dir=a=b"}, "a=b", "", false, false},
      {{"-dir="}, "", "", false, false},
      {{"-dir", "-open"}, "-open", "", false, false},
      {{"-server", " 10.0.0.2 ", "-no-web"}, "", " 10.0.0.2 ", true, false},
      {{"-open", "-no-web=false"}, "", "", false, true},
      {{"-open=true", "--no-web=1"}, "", "", true, true},
      {{"-open=false"}, "", "", false, false},
      {{"-dir", "a", "-dir", "b"}, "b", "", false, false},
      // Parsing stops at the first argument that is not an option.
      {{"-open", "run", "-no-web"}, "", "", false, true},
      {{"-", "-open"}, "", "", false, false},
      {{"--", "-open"}, "", "", false, false},
  };
  for (const auto& c : cases) {
    ParsedOptions p = ParseOptions(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    ASSERT_EQ(p.outcome, Outcome::Run) << shown << " " << p.complaint;
    EXPECT_EQ(p.opts.dir, c.dir) << shown;
    EXPECT_EQ(p.opts.server, c.server) << shown;
    EXPECT_EQ(p.opts.noWeb, c.noWeb) << shown;
    EXPECT_EQ(p.opts.open, c.open) << shown;
  }
}

TEST(Options, EveryOptionHasItsField) {
  ParsedOptions p =
      ParseOptions({"-dir", "d", "-config", "c", "-no-web", "-open", "-server", "s", "-token", "t",
                    "-name", "n", "-proxy", "socks5://h:1", "-version", "-check"});
  ASSERT_EQ(p.outcome, Outcome::Run);
  const Options& o = p.opts;
  EXPECT_EQ(std::tie(o.dir, o.config, o.server, o.token, o.name, o.proxy),
            std::tie("d", "c", "s", "t", "n", "socks5://h:1"));
  EXPECT_TRUE(o.noWeb && o.open && o.version && o.check);
}

TEST(Options, HelpAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string complaint;
  } cases[] = {
      {{"-h"}, Outcome::Help, ""},
      {{"--help"}, Outcome::Help, ""},
      {{"-open", "-help"}, Outcome::Help, ""},
      {{"-port", "1"}, Outcome::Bad, "flag provided but not defined: -port"},
      {{"-Dir", "x"}, Outcome::Bad, "flag provided but not defined: -Dir"},
      {{"-dir"}, Outcome::Bad, "flag needs an argument: -dir"},
      {{"-open=yes"}, Outcome::Bad, "invalid boolean value \"yes\" for -open: parse error"},
      {{"---dir", "x"}, Outcome::Bad, "bad flag syntax: ---dir"},
      {{"-=x"}, Outcome::Bad, "bad flag syntax: -=x"},
      {{"-json"}, Outcome::Bad, "-json and -q go with -status"},
      {{"-q", "-dir", "x"}, Outcome::Bad, "-json and -q go with -status"},
      // The value is left out: it may hold a password.
      {{"-proxy", "u:secret@h:1"},
       Outcome::Bad,
       "invalid value for -proxy: 代理地址格式不正确：要以 http:// 或 socks5:// 开头，例如 "
       "socks5://127.0.0.1:1080"},
      {{"-proxy=http://u:secret@h"},
       Outcome::Bad,
       "invalid value for -proxy: 代理地址格式不正确：缺少端口，应为 主机:端口，例如 "
       "127.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    ParsedOptions p = ParseOptions(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.complaint, c.complaint);
  }
}

TEST(Options, ListNamesEveryOptionWithItsHelp) {
  std::string list = OptionList();
  for (const char* line :
       {"  -dir string\n    \t数据目录（默认：程序所在目录）\n",
        "  -no-web\n    \t不启动本地管理界面（适合无桌面环境）\n",
        "  -proxy string\n    \t经代理连接服务端：http://[用户名:密码@]主机:端口 或 "
        "socks5://[用户名:密码@]主机:端口（覆盖配置文件，不写回文件）\n",
        "  -version\n    \t打印版本后退出\n",
        "  -check\n    \t检查配置文件后退出：逐条列出问题，能启动时退出码为 "
        "0，否则为 1；不创建任何文件\n"}) {
    EXPECT_NE(list.find(line), std::string::npos) << line;
  }
  EXPECT_LT(list.find("-dir"), list.find("-config"));
}

TEST(Options, Overrides) {
  struct Case {
    const char* server;
    const char* token;
    const char* name;
    const char* wantServer;
    const char* wantToken;
    const char* wantName;
  } cases[] = {
      {" 10.0.0.2 ", "", "", "10.0.0.2", "file-token", "file-name"},
      {"  ", " t ", "\tbox\n", "file.example", "t", "box"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ServerAddr = "file.example";
    cfg.Token = "file-token";
    cfg.ClientName = "file-name";
    cfg.AccessCode = "CODE";
    Options o;
    o.server = c.server, o.token = c.token, o.name = c.name;
    OverridesOf(o).ApplyTo(cfg);
    EXPECT_EQ(cfg.ServerAddr, c.wantServer);
    EXPECT_EQ(cfg.Token, c.wantToken);
    EXPECT_EQ(cfg.ClientName, c.wantName);
    EXPECT_EQ(cfg.Credential(), "CODE");
  }
  for (auto [given, want] :
       {std::pair{" socks5://h:1 ", "socks5://h:1"}, std::pair{"  ", "http://file:3128"}}) {
    Config cfg;
    cfg.ServerProxy = "http://file:3128";
    Options o;
    o.proxy = given;
    OverridesOf(o).ApplyTo(cfg);
    EXPECT_EQ(cfg.ServerProxy, want);
  }
}

TEST(Paths, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/srv/x/", "/srv/x"},
      {"/a//b/./c", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"./a/", "a"},
      {"../../x", "../../x"},
      {"/a/b/..", "/a"},
      {"  ", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Paths, DataAndLogDirectories) {
  char buf[PATH_MAX];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  std::string wd = buf;
  struct Case {
    std::string option, want;
  } cases[] = {
      {"/srv/x/", "/srv/x"},
      {"/", "/"},
      {"data", JoinPath(wd, "data")},
      {"  ", wd + "/  "},
      {"../y/./z", CleanPath(wd + "/../y/z")},
  };
  for (const auto& c : cases) EXPECT_EQ(SettleDataDir(c.option), c.want) << c.option;
  EXPECT_EQ(SettleDataDir(""), exeDir());
  EXPECT_EQ(exeDir().front(), '/');

  EXPECT_EQ(LogDirFor("/d", "/var/log/x"), "/var/log/x");
  EXPECT_EQ(LogDirFor("/d", "/var//log/"), "/var//log/");
  EXPECT_EQ(LogDirFor("/d", "logs"), "/d/logs");
  EXPECT_EQ(LogDirFor("/d/e", "../logs"), "/d/logs");
  EXPECT_EQ(LogDirFor("/", "logs"), "/logs");
}

TEST(Paths, EnsureSlash) {
  EXPECT_EQ(ensureSlash(""), "");
  EXPECT_EQ(ensureSlash("/"), "/");
  EXPECT_EQ(ensureSlash("/srv/x"), "/srv/x/");
  EXPECT_EQ(ensureSlash("/srv/x/"), "/srv/x/");
}

// The architecture the client reports is the one it runs on, also when it
// runs under an emulator (whose uname answers for the emulated machine).
TEST(StartupText, ArchitectureIsTheMachines) {
  const std::map<std::string, std::string> names = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"},   {"armv7l", "arm"}, {"armv8l", "arm"},
      {"i686", "386"},     {"riscv64", "riscv64"}, {"mips", "mips"},  {"mips64", "mips64"}};
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const auto it = names.find(u.machine);
  ASSERT_NE(it, names.end()) << u.machine;
  // MIPS machines name themselves alike in either byte order.
  std::string want = it->second;
  if (want.starts_with("mips") && std::endian::native == std::endian::little) want += "le";
  EXPECT_EQ(kArch, want);
}

TEST(StartupText, Banner) {
  std::string first = BannerText("1.0.0", "/srv/x", "/srv/x/config.json", true);
  std::string later = BannerText("1.0.0", "/srv/x", "/srv/x/config.json", false);
  EXPECT_EQ(first.substr(0, 2), "\n ");
  EXPECT_NE(first.find(std::string("  内网穿透客户端 v1.0.0   linux/") + kArch +
                       "\n  数据目录：/srv/x\n"
                       "  配置文件：/srv/x/config.json\n  （首次启动，已生成配置文件模板）\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(later.find("首次启动"), std::string::npos);
  // Five rows of art, each indented by one blank.
  size_t pos = 1;
  for (int row = 0; row < 5; ++row) {
    EXPECT_EQ(first[pos], ' ') << row;
    pos = first.find('\n', pos) + 1;
  }
  EXPECT_EQ(first.compare(pos, 2, "  "), 0);
}

TEST(StartupText, ReadinessReport) {
  Readiness ready{true, "", " s.example", 7000, "pc"};
  EXPECT_EQ(ReadinessReport(ready, false, "c.json"),
            " 服务端： s.example:7000    本机名称：pc\n\n");
  Readiness proxied{true, "", "s.example", 7000, "pc", "socks5://u:***@h:1080"};
  EXPECT_EQ(ReadinessReport(proxied, false, "c.json"),
            " 服务端：s.example:7000    本机名称：pc\n 代理：socks5://u:***@h:1080\n\n");

  Readiness notReady{false, "还没填服务端地址（服务器公网 IP 或域名）"};
  EXPECT_EQ(ReadinessReport(notReady, false, "c.json"),
            "\n⚠  还不能开始穿透：还没填服务端地址（服务器公网 IP 或域名）\n"
            "   请在配置界面里填入【服务器地址】和【接入码】。\n"
            "   （程序会保持运行，配置改好后会自动连接）\n\n");
  EXPECT_EQ(ReadinessReport(notReady, true, "c.json"),
            "\n⚠  还不能开始穿透：还没填服务端地址（服务器公网 IP 或域名）\n"
            "   请编辑 c.json 填好后再启动。\n"
            "   （程序会保持运行，配置改好后会自动连接）\n\n");
}

}  // namespace
}  // namespace kestrune
