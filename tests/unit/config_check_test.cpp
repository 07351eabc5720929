// What the client tells about a hand-edited configuration file: keys it does
// not know, tunnels it will not register, and where a damaged file breaks.
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_check.h"
#include "console_fixture.h"
#include "temp_files.h"

namespace kestrune {
namespace {

TEST(ConfigCheck, UnknownKeysAreReportedWithTheirPlace) {
  test::TempDir tmp;
  std::string path = (tmp.path() / "config.json").string();
  test::WriteAll(path, R"({
  "server": "10.0.0.2",
  "SERVERADDR": "10.0.0.1",
  "Access_Code": "x",
  "comment": "hi",
  "tunnels": [
    {"name": "a", "type": "tcp", "local_addr": "127.0.0.1:1", "remote_port": 6000, "Remark": "r"},
    null,
    {"name": "b", "typ": "udp", "localAddr": "127.0.0.1:2"}
  ]
})");
  LoadResult r = LoadConfig(path);
  ASSERT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.cfg->ServerAddr, "10.0.0.1");  // unknown keys are still ignored
  EXPECT_EQ(r.cfg->AccessCode, "");
  ASSERT_EQ(r.cfg->Tunnels.size(), 3u);
  EXPECT_EQ(r.cfg->Tunnels[0].LocalAddr, "");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "配置文件中的未知字段 server（是否想写 serverAddr？）",
                            "配置文件中的未知字段 Access_Code（是否想写 accessCode？）",
                            "配置文件中的未知字段 comment",
                            "配置文件中的未知字段 tunnels[0].local_addr（是否想写 localAddr？）",
                            "配置文件中的未知字段 tunnels[0].remote_port（是否想写 remotePort？）",
                            "配置文件中的未知字段 tunnels[2].typ（是否想写 type？）",
                        }));
}

// Keys of the top level come first, whatever their place in the file, and a
// key repeated in one object is reported once.
TEST(ConfigCheck, UnknownKeysTopLevelFirstAndOnce) {
  test::TempDir tmp;
  std::string path = (tmp.path() / "config.json").string();
  test::WriteAll(path, R"({
  "Tunnels": [{"name": "a", "localadr": "x", "localadr": "y"}, {"nam": "b"}],
  "tokn": "t",
  "tokn": "u",
  "averyveryveryverylongkeythatmatchesnothingatall": 1
})");
  LoadResult r = LoadConfig(path);
  ASSERT_EQ(r.err, std::nullopt);
  ASSERT_EQ(r.cfg->Tunnels.size(), 2u);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "配置文件中的未知字段 tokn（是否想写 token？）",
                            "配置文件中的未知字段 averyveryveryverylongkeythatmatchesnothingatall",
                            "配置文件中的未知字段 tunnels[0].localadr（是否想写 localAddr？）",
                            "配置文件中的未知字段 tunnels[1].nam（是否想写 name？）",
                        }));
}

TEST(ConfigCheck, NearestKey) {
  const std::vector<std::string_view> keys = {"serverAddr", "controlPort",  "dataPort",
                                              "token",      "localWebPort", "logDir"};
  const std::pair<const char*, const char*> cases[] = {
      {"server_addr", "serverAddr"},
      {"controlport", "controlPort"},
      {"data-port", "dataPort"},
      {"tokn", "token"},
      {"webPort", "localWebPort"},
      {"logdirectory", "logDir"},
      {"comment", ""},
      {"x", ""},
  };
  for (const auto& [key, near] : cases) EXPECT_EQ(NearestKey(key, keys), near) << key;
}

TEST(ConfigCheck, DamagedFileNamesLineAndColumn) {
  test::TempDir tmp;
  std::string path = (tmp.path() / "config.json").string();
  const std::pair<const char*, const char*> cases[] = {
      {"", "第 1 行第 1 列："},
      {"{\n  \"serverAddr\": \"中文\",\n  \"controlPort\": x\n}", "第 3 行第 18 列："},
      {"{\"serverAddr\": \"a\", \"controlPo", "第 1 行第 31 列："},
      {"{}\n\n  {}", "第 3 行第 3 列："},
      // Values of the wrong type are placed too.
      {R"({"controlPort":"7000"})", "第 1 行第 16 列：json: cannot unmarshal string"},
      {"{\n  \"tunnels\": [\n    {\"name\": \"a\"},\n    null,\n"
       "    {\"name\": \"b{[\\\"\", \"remotePort\": \"80\"}\n  ]\n}",
       "第 5 行第 37 列："},
      {" []", "第 1 行第 2 列："},
      // The refusal names the way to the value, and the place is that of
      // the value refused first in field order.
      {"{\n  \"tunnels\": [{}, {\"remotePort\": \"80\"}]\n}",
       "第 2 行第 34 列：json: cannot unmarshal string into field tunnels[1].remotePort of type "
       "int64"},
      {R"({"tunnels": [{"remotePort": "x"}], "controlPort": "y"})",
       "第 1 行第 51 列：json: cannot unmarshal string into field controlPort of type int64"},
  };
  for (const auto& [doc, place] : cases) {
    test::WriteAll(path, doc);
    LoadResult r = LoadConfig(path);
    ASSERT_TRUE(r.err) << doc;
    EXPECT_EQ(r.err->rfind("配置文件损坏 " + path + ": " + place, 0), 0u) << *r.err;
    EXPECT_TRUE(r.err->ends_with("（可删除该文件重新生成）")) << *r.err;
  }
}

// A tunnel of the file that the console editor would refuse is reported with
// the editor's text and still taken into the table: registering and serving
// it report its failures where they happen.
using FileTunnels = test::ClientFixture;

TEST_F(FileTunnels, RefusedByTheEditorAreReportedAndKept) {
  using test::Def;
  auto c = make({Def("ok", "tcp", "127.0.0.1:1"), Def(" ", "tcp", "127.0.0.1:2"),
                 Def("noaddr", "tcp", "  "), Def("noport", "udp", "127.0.0.1"),
                 Def("far", "tcp", "127.0.0.1:3", 70000), Def("web", "http", "127.0.0.1:4")});
  auto table = ClientForTest::tunnels(*c);
  std::vector<std::string> names;
  for (const auto& [name, t] : table) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{" ", "far", "noaddr", "noport", "ok", "web"}));
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{
                "WARN 配置文件中的隧道 tunnels[1]（ ）有误：隧道名不能为空",
                "WARN 配置文件中的隧道 tunnels[2]（noaddr）有误：内网目标地址不能为空",
                "WARN 配置文件中的隧道 tunnels[3]（noport）有误：内网目标地址格式不正确，应为 "
                "地址:端口，例如 127.0.0.1:8080",
                "WARN 配置文件中的隧道 tunnels[4]（far）有误：公网端口要填 "
                "1-65535，或者留空交给服务端自动分配",
            }));
}

}  // namespace
}  // namespace kestrune
