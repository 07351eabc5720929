#include <signal.h>

#include <fstream>
#include <sstream>

#include "fault_fixture.h"

namespace kestrune::test {
namespace {

int ThreadsOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A terminal nobody reads (a stuck pager, Ctrl+S, `| sleep`) is a full
// pipe: the log goes on, the tunnels and the console keep working, and the
// stop does not wait for the terminal.
TEST(FaultTerminal, StdoutNobodyReadsHoldsUpNothing) {
  FaultRun run;
  run.start();
  ASSERT_TRUE(run.forwards());
  const int threads = ThreadsOf(run.client->pid());
  run.client->holdStdout(true);
  // Each unknown message is a WARN line of some 170 bytes: 2,000 of them are
  // far more than the pipe and the client's queue hold.
  const std::string mystery = R"({"type":"mystery-)" + std::string(120, 'm') + R"("})";
  int64_t seq = run.lastLogSeq();
  ASSERT_TRUE(run.server.repeat(2000, mystery));
  ASSERT_TRUE(run.logReaches(seq + 2000));
  EXPECT_TRUE(run.forwards());
  EXPECT_TRUE(run.consoleAnswers());
  EXPECT_EQ(ThreadsOf(run.client->pid()), threads);

  // Once the terminal takes output again, it is told how much it missed.
  run.client->holdStdout(false);
  EXPECT_TRUE(Logged(*run.client, "行日志未在终端显示"));

  run.client->holdStdout(true);
  seq = run.lastLogSeq();
  ASSERT_TRUE(run.server.repeat(2000, mystery));
  ASSERT_TRUE(run.logReaches(seq + 2000));
  run.client->signal(SIGTERM);
  EXPECT_EQ(run.client->wait(1s), 0);
  EXPECT_EQ(ThreadsOf(run.client->pid()), -1);
}

// A server's text can hold line breaks and escape sequences: the terminal
// and kestrune.log show them as escapes, the console gets the text as sent.
TEST(FaultTerminal, ServerTextCannotForgeLinesOrDriveTheTerminal) {
  FaultRun run;
  run.start();
  int64_t seq = run.lastLogSeq();
  ASSERT_TRUE(run.server.send(
      R"({"type":"x\u001b]0;owned\u0007\n2026-01-01 00:00:00 [OK   ] forged\u0085"})"));
  ASSERT_TRUE(run.logReaches(seq + 1));
  const std::string shown =
      R"(收到未知消息：x\x1b]0;owned\x07\n2026-01-01 00:00:00 [OK   ] forged\u0085)";
  EXPECT_TRUE(Logged(*run.client, "[WARN ] " + shown + "\n"));
  std::stringstream file;
  file << std::ifstream(run.dir + "/logs/kestrune.log").rdbuf();
  EXPECT_NE(file.str().find("[WARN] " + shown + "\n"), std::string::npos) << file.str();
  auto items = run.logsAfter(seq);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().at("msg").as_string(),
            "收到未知消息：x\x1b]0;owned\x07\n2026-01-01 00:00:00 [OK   ] forged\xc2\x85");
}

}  // namespace
}  // namespace kestrune::test
