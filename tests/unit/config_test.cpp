/*
 * Most tests here write a configuration text, load it and check the values or the error; others
 * change the loaded object, save it and look at the bytes in the file. Together they pin down when
 * the file may change: loading writes it only when it is missing, a damaged file is left as it
 * was, and a failed save keeps the old content. The readiness and credential tests at the end work
 * on objects in memory and touch no file.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>

#include "config/config.h"
#include "temp_files.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using test::ReadAll;
using test::WriteAll;

// A fresh directory per test, removed afterwards.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "config.json").string(); }

  // Loads a file holding `text`; expects success.
  std::shared_ptr<Config> load(std::string_view text) {
    WriteAll(path_, text);
    LoadResult r = LoadConfig(path_);
    EXPECT_EQ(r.err, std::nullopt) << text;
    EXPECT_FALSE(r.firstRun);
    // After a failed load the caller gets a plain Config, so a test that dereferences the result
    // reports a failure instead of crashing.
    return r.cfg ? r.cfg : std::make_shared<Config>();
  }

  static constexpr std::string_view kOld = R"({"serverAddr":"old"})";
  // Has to stay ahead of dir_, which is initialised from it; members are constructed in the order
  // they are declared.
  test::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
  std::string path_;
};

// A missing file is not an error: the template is written and also returned as the loaded
// configuration. The text is compared byte for byte, which fixes the order of the keys, the
// indentation and the absence of a final newline. Only the client name depends on the machine.
TEST_F(ConfigFile, FirstRunWritesTheTemplate) {
  LoadResult r = LoadConfig(path_);
  ASSERT_EQ(r.err, std::nullopt);
  EXPECT_TRUE(r.firstRun);
  ASSERT_TRUE(r.cfg);
  EXPECT_EQ(r.cfg->Path(), path_);
  EXPECT_EQ(ReadAll(path_),
            "{\n"
            "  \"serverAddr\": \"\",\n"
            "  \"accessCode\": \"\",\n"
            "  \"controlPort\": 7000,\n"
            "  \"dataPort\": 7001,\n"
            "  \"token\": \"\",\n"
            "  \"clientName\": \"" +
                HostNameOrDefault() +
                "\",\n"
                "  \"localWebBind\": \"127.0.0.1\",\n"
                "  \"localWebPort\": 7600,\n"
                "  \"uiTheme\": \"light\",\n"
                "  \"tunnels\": [],\n"
                "  \"logDir\": \"logs\"\n"
                "}");
  // The file can hold the access code and the token, so group and others get no permission at all.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// Defaults are filled in only in memory. Comparing the two rendered documents checks the written
// fields at once, and the file must still hold the two bytes it had.
TEST_F(ConfigFile, EmptyObjectLoadsDefaultsWithoutRewriting) {
  auto c = load("{}");
  Config d = defaultConfig();
  d.path = path_;
  EXPECT_EQ(ConfigDocument(*c), ConfigDocument(d));
  EXPECT_EQ(ReadAll(path_), "{}");
}

// Loading replaces a port only when it is 0 or null; values out of range, such as -5 and 70000,
// are kept as written. A text field with a default gets it when empty, but two spaces count as a
// client name. The theme is trimmed and lowercased first, so " DARK " gives "dark", and an unknown
// one becomes "light". Keys match whatever their case.
TEST_F(ConfigFile, Repairs) {
  struct Case {
    const char* doc;
    int64_t Config::*port;
    int64_t want;
  } ports[] = {
      {R"({"controlPort":0})", &Config::ControlPort, 7000},
      {R"({"controlPort":-5})", &Config::ControlPort, -5},
      {R"({"controlPort":70000})", &Config::ControlPort, 70000},
      {R"({"controlPort":null})", &Config::ControlPort, 7000},
      {R"({"dataPort":0})", &Config::DataPort, 7001},
      {R"({"localWebPort":0})", &Config::LocalWebPort, 7600},
  };
  for (const auto& c : ports) EXPECT_EQ((*load(c.doc)).*c.port, c.want) << c.doc;

  struct TextCase {
    const char* doc;
    std::string Config::*field;
    std::string want;
  } texts[] = {
      {R"({"clientName":""})", &Config::ClientName, HostNameOrDefault()},
      {R"({"clientName":"  "})", &Config::ClientName, "  "},
      {R"({"localWebBind":""})", &Config::LocalWebBind, "127.0.0.1"},
      {R"({"logDir":""})", &Config::LogDir, "logs"},
      {R"({"serverAddr":""})", &Config::ServerAddr, ""},
      {R"({"ServerAddr":"a.example"})", &Config::ServerAddr, "a.example"},
      {R"({"SERVERADDR":"b.example"})", &Config::ServerAddr, "b.example"},
      {R"({"uiTheme":" DARK "})", &Config::UITheme, "dark"},
      {R"({"uiTheme":"blue"})", &Config::UITheme, "light"},
      {R"({"uiTheme":""})", &Config::UITheme, "light"},
      {R"({"logDir":"/var/log/x"})", &Config::LogDir, "/var/log/x"},
  };
  for (const auto& c : texts) EXPECT_EQ((*load(c.doc)).*c.field, c.want) << c.doc;
}

// Only certain spellings are recognised: "HTTPS" and "https" become "http", while "Https" and "
// tcp" stay as they are. A null element becomes an empty tunnel instead of being dropped, so the
// later ones keep their index.
TEST_F(ConfigFile, TunnelTypesAreNormalised) {
  auto c = load(R"({"tunnels":[{"name":"a","type":"TCP"},{"name":"b","type":"Tcp"},)"
                R"({"name":"c","type":"HTTPS"},{"name":"d","type":"https"},)"
                R"({"name":"e","type":"Https"},{"name":"f","type":" tcp"},null]})");
  std::vector<std::string> types;
  for (const auto& t : c->Tunnels) types.push_back(t.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"tcp", "tcp", "http", "http", "Https", " tcp", ""}));
}

// NeedPort is given the raw spelling here and is true just for those that normalise to "tcp" or
// "udp". "Udp" is one of them, "UDp" is not, and a trailing space is enough to miss.
TEST(TunnelType, NormalizeAndNeedPort) {
  struct Case {
    const char* in;
    const char* normal;
    bool port;
  } cases[] = {
      {"tcp", "tcp", true},      {"TCP", "tcp", true},     {"Tcp", "tcp", true},
      {"udp", "udp", true},      {"UDP", "udp", true},     {"Udp", "udp", true},
      {"UDp", "UDp", false},     {"http", "http", false},  {"HTTP", "http", false},
      {"Http", "http", false},   {"https", "http", false}, {"HTTPS", "http", false},
      {"Https", "Https", false}, {"tcp ", "tcp ", false},  {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeType(c.in), c.normal) << c.in;
    EXPECT_EQ(NeedPort(c.in), c.port) << c.in;
  }
}

// Besides broken syntax this covers values that are valid JSON but do not fit: a quoted number, a
// fraction, an object in place of the list. 1e3 is refused too, although it is a whole number, and
// so is a second document after the first.
TEST_F(ConfigFile, DamagedFiles) {
  for (const char* doc : {
           "",
           R"({"serverAddr": "a", "controlPo)",
           R"({"controlPort":"7000"})",
           R"({"controlPort":7000.5})",
           R"({"controlPort":1e3})",
           R"({"tunnels":[{"remotePort":"80"}]})",
           R"({"tunnels":{}})",
           "[]",
           "{} {}",
       }) {
    WriteAll(path_, doc);
    LoadResult r = LoadConfig(path_);
    EXPECT_FALSE(r.cfg) << doc;
    EXPECT_FALSE(r.firstRun);
    ASSERT_TRUE(r.err) << doc;
    EXPECT_EQ(r.err->rfind("配置文件损坏 " + path_ + ": ", 0), 0u) << *r.err;
    EXPECT_TRUE(r.err->ends_with("（可删除该文件重新生成）")) << *r.err;
    // The refused text must survive, so that the user can still repair it by hand.
    EXPECT_EQ(ReadAll(path_), doc);
  }
}

// A directory in the file's place exists but cannot be read as a file. That is neither a first run
// nor damage, and the message must not call it damaged.
TEST_F(ConfigFile, UnreadableFileIsNotDamaged) {
  fs::create_directory(path_);
  LoadResult r = LoadConfig(path_);
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.firstRun);
  EXPECT_EQ(r.err->find("配置文件损坏"), std::string::npos) << *r.err;
}

// Saving writes the fields of the object, not the old text, so a key it has no field for is lost.
// A tunnel list that was null and is still empty is written as null again, not as [].
TEST_F(ConfigFile, UnknownKeysDisappearAtTheNextSave) {
  auto c = load(R"({"comment":"hi","serverAddr":"s","tunnels":null})");
  ASSERT_EQ(c->Save(), std::nullopt);
  std::string saved = ReadAll(path_);
  EXPECT_EQ(saved.find("comment"), std::string::npos);
  EXPECT_NE(saved.find("\"serverAddr\": \"s\""), std::string::npos);
  EXPECT_NE(saved.find("\"tunnels\": null"), std::string::npos) << saved;
}

// The null read from the file must not outlive the list being filled, or the added tunnel would be
// lost in the save.
TEST_F(ConfigFile, NullTunnelListIsWrittenOutOnceFilled) {
  auto c = load(R"({"tunnels":null})");
  c->Tunnels.push_back({.Name = "ssh", .Type = "tcp", .LocalAddr = "127.0.0.1:22"});
  ASSERT_EQ(c->Save(), std::nullopt);
  EXPECT_EQ(LoadConfig(path_).cfg->Tunnels, c->Tunnels);
}

// Tunnels keep their order, so "<b>web</b>" stays ahead of "dns" although it is not sorted by
// name. Unset optional fields are left out: the dns entry has no client, domain or remark. An
// empty theme is left out as well and comes back as "light".
TEST_F(ConfigFile, TunnelsRoundTripInFileOrder) {
  auto c = load("{}");
  c->UITheme = "";
  c->Tunnels = {
      {.Name = "<b>web</b>",
       .Type = "http",
       .Client = "pc",
       .LocalAddr = "127.0.0.1:80",
       .Domain = "a.example",
       .Remark = "备注 & more"},
      {.Name = "dns",
       .Type = "udp",
       .LocalAddr = "10.0.0.1:53",
       .RemotePort = 5353,
       .Disabled = true,
       .FTPAlg = true},
  };
  ASSERT_EQ(c->Save(), std::nullopt);
  std::string saved = ReadAll(path_);
  EXPECT_EQ(saved.find("uiTheme"), std::string::npos);
  EXPECT_NE(saved.find(R"("name": "\u003cb\u003eweb\u003c/b\u003e")"), std::string::npos);
  EXPECT_NE(saved.find("    {\n      \"name\": \"dns\",\n      \"type\": \"udp\",\n"
                       "      \"localAddr\": \"10.0.0.1:53\",\n      \"remotePort\": 5353,\n"
                       "      \"disabled\": true,\n      \"ftpAlg\": true\n    }\n  ],\n"),
            std::string::npos)
      << saved;
  LoadResult again = LoadConfig(path_);
  ASSERT_TRUE(again.cfg);
  EXPECT_EQ(again.cfg->Tunnels, c->Tunnels);
  EXPECT_EQ(again.cfg->UITheme, "light");
}

// The ways used to make a save fail below hold for root as well.
TEST_F(ConfigFile, ServerProxyIsLeftOutWhenEmptyAndWarnedWhenMalformed) {
  auto cfg = load(R"({"serverAddr":"s"})");
  ASSERT_EQ(cfg->Save(), std::nullopt);
  EXPECT_EQ(ReadAll(path_).find("serverProxy"), std::string::npos);

  cfg->ServerProxy = "socks5://u:pw@h:1080";
  ASSERT_EQ(cfg->Save(), std::nullopt);
  // The client name defaults to the host's name, so the expected text is built from the loaded
  // value. Together with the key after it, this pins the place of serverProxy in the file.
  const std::string name = R"("clientName": ")" + cfg->ClientName + "\",\n";
  EXPECT_NE(ReadAll(path_).find(name + R"(  "serverProxy": "socks5://u:pw@h:1080",)"
                                       "\n  \"localWebBind\""),
            std::string::npos)
      << ReadAll(path_);
  LoadResult back = LoadConfig(path_);
  ASSERT_TRUE(back.cfg);
  EXPECT_EQ(back.cfg->ServerProxy, "socks5://u:pw@h:1080");
  EXPECT_TRUE(back.warnings.empty());

  // Kept as written, with a warning that never repeats the value.
  WriteAll(path_, R"({"serverProxy":"socks5://u:secret@h"})");
  LoadResult bad = LoadConfig(path_);
  ASSERT_TRUE(bad.cfg);
  EXPECT_EQ(bad.cfg->ServerProxy, "socks5://u:secret@h");
  EXPECT_EQ(bad.warnings, std::vector<std::string>{
                              "配置文件中的 serverProxy 无法使用：代理地址格式不正确：缺少端口，"
                              "应为 主机:端口，例如 127.0.0.1:3128"});
}

TEST_F(ConfigFile, FailedOpenKeepsTheOldFile) {
  auto cfg = load(kOld);
  cfg->ServerAddr = "new";
  // Save opens this name first; a directory there makes the open fail before the real file is
  // touched.
  fs::create_directory(path_ + ".tmp");
  EXPECT_TRUE(cfg->Save());
  EXPECT_EQ(ReadAll(path_), kOld);
}

TEST_F(ConfigFile, FailedWriteKeepsTheOldFile) {
  auto cfg = load(kOld);
  cfg->ServerAddr = "new";
  // A file size limit stops the write half way.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it leaves the
  // write to fail with an error that Save can return.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // 16 bytes are fewer than the document needs. Only the soft limit is lowered, because a process
  // without privileges could not raise the hard one again.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = cfg->Save();
  // Restored before anything is checked, since the limit holds for every file the process writes.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadAll(path_), kOld);
}

// Both loads fail, but for different reasons. Below a missing directory the file is known not to
// exist, so this is a first run whose template cannot be written. Below a regular file the path
// cannot be followed, so nothing is known about the file.
TEST_F(ConfigFile, TemplateThatCannotBeWritten) {
  WriteAll(dir_ / "plain", "x");
  struct Case {
    fs::path path;
    bool firstRun;  // the file is known to be missing, not unreadable
  } cases[] = {
      {dir_ / "missing" / "config.json", true},
      {dir_ / "plain" / "config.json", false},
  };
  for (const auto& c : cases) {
    LoadResult r = LoadConfig(c.path.string());
    EXPECT_TRUE(r.err) << c.path;
    EXPECT_FALSE(r.cfg) << c.path;
    EXPECT_EQ(r.firstRun, c.firstRun) << c.path;
  }
  // Loading must not create the directory on its own.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// The server address is checked first, so its message comes up even when a code is given. After
// that either an access code or a token is enough. Values of blanks alone count as empty: " \t" as
// the code is ready only because of the token beside it.
TEST(ConfigReadiness, Ready) {
  struct Case {
    const char* server;
    const char* code;
    const char* token;
    bool ready;
    const char* reason;
  } cases[] = {
      {"", "", "", false, "还没填服务端地址（服务器公网 IP 或域名）"},
      {"  ", "CODE", "", false, "还没填服务端地址（服务器公网 IP 或域名）"},
      {"s", "", "  ", false, "还没填接入码（在服务端控制台「接入码」页面生成，形如 Q4WR-7T5H）"},
      {"s", "CODE", "", true, ""},
      {"s", "", "tok", true, ""},
      {" s ", " \t", " tok ", true, ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ServerAddr = c.server;
    cfg.AccessCode = c.code;
    cfg.Token = c.token;
    // An Error without a value means ready.
    EXPECT_EQ(cfg.Ready(), c.ready ? Error() : Error(c.reason))
        << c.server << "|" << c.code << "|" << c.token;
  }
}

// The access code wins over the token unless it is blank, and the result is trimmed: " Q4WR-7T5H "
// with "tok" gives "Q4WR-7T5H", and three spaces with " tok " give "tok". With both blank the
// result is empty.
TEST(ConfigReadiness, Credential) {
  struct Case {
    const char* code;
    const char* token;
    const char* want;
  } cases[] = {
      {" Q4WR-7T5H ", "tok", "Q4WR-7T5H"},
      {"   ", " tok ", "tok"},
      {"", "", ""},
      {"", "  ", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.AccessCode = c.code;
    cfg.Token = c.token;
    EXPECT_EQ(cfg.Credential(), c.want) << c.code << "|" << c.token;
  }
}

}  // namespace
}  // namespace kestrune
