// Standard output as systemd's journal: JOURNAL_STREAM names the pipe the
// test reads, and each log line leads with its level's priority, so that
// `journalctl -p warning` shows exactly the warnings and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <sstream>

#include "fault_fixture.h"

namespace kestrune::test {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A run of the client with its console, a misspelt key and no server
// address: a WARN, an OK and an ERROR line, then the stop's INFO line.
std::string runOnce(int consolePort, const std::string& journalStream) {
  std::string dir = MakeTempDir();
  std::ofstream(dir + "/config.json")
      << "{\"localWebPort\": " << consolePort << ", \"serverAdr\": \"x\"}";
  auto p = ClientProcess({"-dir", dir},
                         {"KESTRUNE_QUIET=", "DISPLAY=", "WAYLAND_DISPLAY=", journalStream});
  EXPECT_TRUE(p->waitStdout("配置不完整")) << p->out();
  EXPECT_TRUE(p->waitStdout("按 Ctrl+C 停止服务")) << p->out();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << p->err();
  return p->out();
}

TEST(Journal, LogLinesLeadWithTheirPriority) {
  const int port = FreePort();
  const std::string inJournal = runOnce(port, std::string("JOURNAL_STREAM=") + kStdoutIdentity);
  // An inherited value names some other file: nothing changes.
  const std::string elsewhere = runOnce(port, "JOURNAL_STREAM=1:1");

  // The priority, then the visible text: a time and "[LEVEL] message".
  const std::regex entry(R"((<\d>)?\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (\[(\w+) *\] .*))");
  const std::map<std::string, std::string> want = {
      {"ERROR", "<3>"}, {"WARN", "<4>"}, {"OK", "<6>"}, {"INFO", "<6>"}};
  std::map<std::string, int> seen;
  std::vector<std::string> shown[2];
  for (int i = 0; i < 2; ++i) {
    for (const std::string& line : linesOf(i == 0 ? inJournal : elsewhere)) {
      std::smatch m;
      if (!std::regex_match(line, m, entry)) {
        // The banner and the reports are not entries and carry no priority.
        EXPECT_FALSE(line.starts_with("<")) << line;
        continue;
      }
      EXPECT_EQ(m[1].str(), i == 0 ? want.at(m[3].str()) : "") << line;
      if (i == 0) ++seen[m[3].str()];
      shown[i].push_back(m[2].str());
    }
  }
  for (const auto& [level, prefix] : want) EXPECT_GT(seen[level], 0) << level;
  // The same entries with the same text, whatever the order of the tasks.
  for (auto& s : shown) std::sort(s.begin(), s.end());
  EXPECT_EQ(shown[0], shown[1]);
}

TEST(Journal, NoticeOfLinesNotShownIsAWarning) {
  FaultRun run;
  run.start({std::string("JOURNAL_STREAM=") + kStdoutIdentity});
  run.client->holdStdout(true);
  const std::string mystery = R"({"type":"mystery-)" + std::string(120, 'm') + R"("})";
  int64_t seq = run.lastLogSeq();
  ASSERT_TRUE(run.server.repeat(2000, mystery));
  ASSERT_TRUE(run.logReaches(seq + 2000));
  run.client->holdStdout(false);
  ASSERT_TRUE(Logged(*run.client, "行日志未在终端显示\n"));
  const std::regex notice(
      R"(<4>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARN \] 终端输出受阻，\d+ 行日志未在终端显示)");
  bool found = false;
  for (const std::string& line : linesOf(run.client->out())) {
    if (line.find("终端输出受阻") == std::string::npos) continue;
    found = true;
    EXPECT_TRUE(std::regex_match(line, notice)) << line;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kestrune::test
