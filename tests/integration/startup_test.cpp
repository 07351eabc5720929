// The client binary from the command line to the stop: options, files it
// creates, what it prints, and its exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/testserver.h"
#include "unit/temp_files.h"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

// Each test launches the real client and judges it only by its output, its exit status and the
// files it leaves. Runs that end by themselves are waited for and then read. Runs that keep going
// are first waited on until the stop hint below appears, then signalled and waited for, so a
// signal never lands in the middle of start-up.
const char kTip[] = " [提示] 按 Ctrl+C 停止服务\n\n";

// Runs the client in a temp directory of its own, with the log on the
// terminal (KESTRUNE_QUIET empty does not silence it).
class Startup : public ::testing::Test {
 protected:
  // Relative paths in `args` resolve under tmp_: "data/" comes out as tmp_/data in the paths the
  // client prints.
  std::unique_ptr<Process> start(std::vector<std::string> args) {
    return ClientProcess(std::move(args), {"KESTRUNE_QUIET="}, tmp_.string());
  }

  // gtest builds a new fixture for each test, so tests never see each other's files, while several
  // starts within one test share the directory.
  fs::path tmp_ = MakeTempDir();
};

TEST_F(Startup, VersionCreatesNothing) {
  // In the second set the flag comes after other options and before a stray argument, and still
  // wins over both.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-version"}, {"-dir", "data", "-no-web", "--version=true", "x"}}) {
    auto p = start(args);
    ASSERT_EQ(p->wait(), 0) << p->err();
    // The build's TLS library follows on a line of its own.
    EXPECT_EQ(
        p->out().rfind("kestrune-client 1.0.0 (proto 1.0.0, linux/amd64)\nTLS：OpenSSL 3.", 0), 0u)
        << p->out();
    EXPECT_EQ(p->err(), "");
  }
  // Not even the directory named by -dir has been made.
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(Startup, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"-dir"}, 2, "flag needs an argument: -dir\n"},
      {{"-open=maybe"}, 2, "invalid boolean value"},
      {{"-h"}, 0, "-dir string\n"},
      {{"--help"}, 0, "不启动本地管理界面（适合无桌面环境）"},
  };
  for (const auto& c : cases) {
    auto p = start(c.args);
    EXPECT_EQ(p->wait(), c.status) << c.args[0];
    // A substring search, because the option list is printed to the same stream; asking for help
    // also uses stderr, though it exits with 0.
    EXPECT_NE(p->err().find(c.err), std::string::npos) << p->err();
    EXPECT_NE(p->err().find("打印版本后退出"), std::string::npos) << "option list missing";
    EXPECT_EQ(p->out(), "");
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(Startup, FirstStartWithoutConsoleThenStop) {
  fs::path data = tmp_ / "data";
  auto p = start({"-dir", "data/", "-no-web"});
  ASSERT_TRUE(p->waitStdout(kTip)) << p->out() << p->err();
  // This copy is taken once, so the lines checked in it must be printed before the hint.
  std::string out = p->out();
  EXPECT_NE(out.find("  数据目录：" + data.string() + "\n  配置文件：" +
                     (data / "config.json").string() + "\n  （首次启动，已生成配置文件模板）\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n⚠  还不能开始穿透：还没填服务端地址（服务器公网 IP 或域名）\n"
                     "   请编辑 " +
                     (data / "config.json").string() +
                     " 填好后再启动。\n"
                     "   （程序会保持运行，配置改好后会自动连接）\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("配置界面："), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat((data / "config.json").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits: the owner
  // alone may read and write a file that can hold the access code.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadAll(data / "config.json").find("\"serverAddr\": \"\""), std::string::npos);

  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 0) << p->out();
  EXPECT_NE(p->out().find("\n正在停止...\n"), std::string::npos) << p->out();
  EXPECT_NE(p->out().find(" [INFO ] 客户端已停止\n"), std::string::npos) << p->out();
  // The level is padded on the terminal, "[INFO ]", but not in the log file, "[INFO]".
  EXPECT_NE(ReadAll(data / "logs" / "kestrune.log").find(" [INFO] 客户端已停止\n"),
            std::string::npos);
}

TEST_F(Startup, StopSignals) {
  struct Case {
    const char* name;
    std::vector<int> signals;
  } cases[] = {
      {"SIGINT", {SIGINT}},
      {"SIGTERM", {SIGTERM}},
      {"a second signal during the stop", {SIGINT, SIGINT, SIGTERM}},
  };
  for (const auto& c : cases) {
    auto p = start({"-dir", "d", "-no-web"});
    ASSERT_TRUE(p->waitStdout(kTip)) << c.name << p->err();
    // The signals go out without a pause. Two pending SIGINTs can merge into one, but SIGTERM is
    // delivered separately; exit status 0 and a single stop message show that the extra ones
    // neither kill the client nor begin a second stop.
    for (int sig : c.signals) p->signal(sig);
    EXPECT_EQ(p->wait(), 0) << c.name;
    EXPECT_EQ(p->countStdout("正在停止..."), 1u) << c.name;
  }
}

TEST_F(Startup, ReadyConfigurationWithOverrides) {
  fs::create_directory(tmp_ / "d");
  // Nothing listens on the port: the client keeps retrying on loopback.
  int port = FreePort();
  // The temporary stream closes at the end of this statement, so the file is complete when it is
  // read back. logDir counts from the data directory: d/../logs is tmp_/logs, whereas from the
  // working directory it would lie outside tmp_.
  std::ofstream(tmp_ / "d" / "config.json")
      << R"({"serverAddr":"file.invalid","accessCode":"CODE","controlPort":)" << port
      << R"(,"clientName":"from-file","logDir":"../logs"})";
  std::string before = ReadAll(tmp_ / "d" / "config.json");
  // The address is trimmed of its spaces, and a blank name counts as not given, so "from-file"
  // stays.
  auto p = start({"-dir", "d", "-no-web", "-server", " 127.0.0.1 ", "-name", "  ", "-token", "t"});
  ASSERT_TRUE(p->waitStdout(kTip)) << p->out() << p->err();
  EXPECT_NE(
      p->out().find(" 服务端：127.0.0.1:" + std::to_string(port) + "    本机名称：from-file\n\n"),
      std::string::npos)
      << p->out();
  EXPECT_EQ(p->out().find("首次启动"), std::string::npos);
  EXPECT_EQ(p->out().find("还不能开始穿透"), std::string::npos);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(ReadAll(tmp_ / "d" / "config.json"), before);  // overrides are not saved
  EXPECT_TRUE(fs::exists(tmp_ / "logs" / "kestrune.log"));
}

TEST_F(Startup, FatalErrors) {
  fs::create_directory(tmp_ / "bad");
  std::ofstream(tmp_ / "bad" / "config.json") << R"({"controlPort":"7000"})";
  // A plain file where a parent directory is needed, so creating plain/sub must fail.
  std::ofstream(tmp_ / "plain") << "x";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-dir", "bad"},
       "错误: 加载配置失败: 配置文件损坏 " + (tmp_ / "bad" / "config.json").string() + ": "},
      {{"-dir", "ok", "-config", "missing/c.json"}, "错误: 加载配置失败: "},
      {{"-dir", "plain/sub"}, "错误: 无法创建数据目录 " + (tmp_ / "plain" / "sub").string() + ": "},
  };
  for (const auto& c : cases) {
    auto p = start(c.args);
    EXPECT_EQ(p->wait(), 1) << c.args[1];
    // The message has to open stderr; what follows the prefix is left unchecked.
    EXPECT_EQ(p->err().rfind(c.err, 0), 0u) << p->err();
    EXPECT_TRUE(p->err().ends_with("\n"));
  }
  // A file that cannot be loaded is kept as it was, not replaced by the template.
  EXPECT_EQ(ReadAll(tmp_ / "bad" / "config.json"), R"({"controlPort":"7000"})");
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
  // Loading fails before the log directory is created.
  EXPECT_FALSE(fs::exists(tmp_ / "bad" / "logs"));
}

}  // namespace
}  // namespace kestrune::test
