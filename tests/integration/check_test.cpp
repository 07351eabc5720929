// -check: the configuration looked at as a start would load it, each
// problem said, the exit status telling whether the client would start, and
// nothing created or changed on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "common/strfmt.h"
#include "support/process.h"
#include "support/testserver.h"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

// Every path under `root` with its size and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = Format("%d %d.%d", int64_t(st.st_size), int64_t(st.st_mtim.tv_sec),
                                    int64_t(st.st_mtim.tv_nsec));
  }
  return out;
}

const char kReady[] = R"({"serverAddr": "127.0.0.1", "accessCode": "x"})";

TEST(Check, SaysWhatAStartWouldFindAndCreatesNothing) {
  const fs::path tmp = MakeTempDir();
  const std::string dir = (tmp / "data").string(), path = dir + "/config.json";
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    std::vector<std::string> extra;
    int status;
    std::string out, err;
  } cases[] = {
      {"ready", kReady, {}, 0, "配置文件检查通过：" + path + "\n", ""},
      {"problems that do not stop a start",
       R"({"serverAddr": "127.0.0.1", "acessCode": "x",
  "tunnels": [{"name": "a", "type": "tcp", "localAddr": "127.0.0.1:80", "remotePort": 70000}]})",
       {},
       0,
       "[WARN ] 配置文件中的未知字段 acessCode（是否想写 accessCode？）\n"
       "[WARN ] 配置文件中的隧道 tunnels[0]（a）有误：公网端口要填 "
       "1-65535，或者留空交给服务端自动分配\n"
       "[ERROR] 配置不完整：还没填接入码（在服务端控制台「接入码」页面生成，形如 Q4WR-7T5H）\n",
       ""},
      {"completed by the command line",
       R"({"accessCode": "x"})",
       {"-server", " 10.0.0.2 "},
       0,
       "配置文件检查通过：" + path + "\n",
       ""},
      {"damaged",
       "{\"serverAddr\": \"127.0.0.1\",\n}",
       {},
       1,
       "",
       "错误: 加载配置失败: 配置文件损坏 " + path +
           ": 第 2 行第 1 列：syntax error（可删除该文件重新生成）\n"},
      {"value of the wrong type",
       R"({"controlPort": "7000"})",
       {},
       1,
       "",
       "错误: 加载配置失败: 配置文件损坏 " + path + ": "},
      {"TLS settings a session could not use, and the command line's -tls",
       R"({"serverAddr": "127.0.0.1", "accessCode": "x", "serverTLSCA": "/nonexistent/ca.pem",
  "serverTLSDataPort": 70000})",
       {"-tls"},
       0,
       "[WARN ] serverTLSDataPort 无效：70000（应为 0 到 65535，0 表示使用服务端通告的数据端口）\n",
       ""},
      {"TLS files a session could not read",
       R"({"serverAddr": "127.0.0.1", "accessCode": "x", "serverTLS": true,
  "serverTLSCA": "/nonexistent/ca.pem"})",
       {},
       0,
       "[ERROR] TLS 设置无法使用：无法读取 serverTLSCA 文件 /nonexistent/ca.pem：No such file or "
       "directory\n",
       ""},
      {"missing", std::nullopt, {}, 1, "", "错误: 配置文件不存在：" + path + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directory(dir);
    if (c.file) std::ofstream(path) << *c.file;
    const auto before = snapshot(tmp);
    std::vector<std::string> args = {"-check", "-dir", dir};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Process p(KESTRUNE_CLIENT_BIN, args, {"KESTRUNE_QUIET="});
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_EQ(p.err().rfind(c.err, 0), 0u) << p.err();
    EXPECT_EQ(p.err().empty(), c.err.empty()) << p.err();
    EXPECT_EQ(snapshot(tmp), before);
  }
}

TEST(Check, MakesNoDirectoryAndTakesPathsAsAStartDoes) {
  const fs::path tmp = MakeTempDir();
  // A data directory that does not exist stays so.
  Process none(KESTRUNE_CLIENT_BIN, {"-check", "-dir", "nowhere"}, {}, tmp.string());
  EXPECT_EQ(none.wait(), 1);
  EXPECT_EQ(none.err(), "错误: 配置文件不存在：" + (tmp / "nowhere/config.json").string() + "\n");
  EXPECT_TRUE(fs::is_empty(tmp));

  // A relative -config is read from the working directory, and printed as
  // given.
  std::ofstream(tmp / "mine.json") << kReady;
  Process rel(KESTRUNE_CLIENT_BIN, {"-check", "-dir", "nowhere", "-config", "mine.json"}, {},
              tmp.string());
  EXPECT_EQ(rel.wait(), 0) << rel.err();
  EXPECT_EQ(rel.out(), "配置文件检查通过：mine.json\n");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

// The check is what one runs before a reload: beside the client that holds
// the data directory.
TEST(Check, RunsBesideTheClientUsingTheDirectory) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  std::string dir = MakeTempDir();
  WriteClientConfig(dir, ClientConfigFor(server));
  auto client = StartClient(dir);
  ASSERT_TRUE(server.waitConnections(1, 15s)) << client->out();
  Process p(KESTRUNE_CLIENT_BIN, {"-check", "-dir", dir});
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.out(), "配置文件检查通过：" + dir + "/config.json\n");
  EXPECT_TRUE(client->running());
}

}  // namespace
}  // namespace kestrune::test
