/*
 * Checks the three places a log line goes: the ring read by Snapshot, the file kestrune.log and
 * standard output. Most tests build a Logger on a fresh directory, log a few lines and compare
 * what each place holds; terminal output is caught by pointing descriptor 1 at a temporary file.
 * KESTRUNE_QUIET, JOURNAL_STREAM, descriptor 1 and the working directory belong to the whole
 * process, so the tests that change them put them back or unset them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "common/log.h"
#include "common/stdio.h"
#include "console/log_json.h"
#include "json/json_writer.h"
#include "temp_files.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using test::ReadAll;

// Runs `body` with standard output sent to a file and returns what it wrote.
template <class F>
std::string captureStdout(F body) {
  // This must be a writable array, because mkstemp replaces the X's in place with the name it
  // chose.
  char tmpl[] = "/tmp/kestrune-stdout-XXXXXX";
  int fd = ::mkstemp(tmpl);
  // A second descriptor for the real standard output, since the dup2 onto 1 closes the original
  // one.
  int saved = ::dup(1);
  ::dup2(fd, 1);
  body();
  // Pending output has to reach the file before descriptor 1 is put back. Otherwise it would go to
  // the real standard output and be missing from the result.
  FlushStdout(std::chrono::seconds(5));
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  std::string out = ReadAll(tmpl);
  ::unlink(tmpl);
  return out;
}

// A fresh directory and KESTRUNE_QUIET set as the test needs.
class LogTest : public ::testing::Test {
 protected:
  // Tests start quiet; those that check terminal lines unset the variable themselves before they
  // make a Logger.
  void SetUp() override { ::setenv("KESTRUNE_QUIET", "1", 1); }
  void TearDown() override { ::unsetenv("KESTRUNE_QUIET"); }
  fs::path file() const { return dir_ / "kestrune.log"; }

  test::TempDir tmp_;
  // This refers into tmp_, so tmp_ has to be declared first: members are initialised in order of
  // declaration.
  const fs::path& dir_ = tmp_.path();
};

std::vector<int64_t> seqs(const std::vector<LogEntry>& v) {
  std::vector<int64_t> out;
  for (const auto& e : v) out.push_back(e.Seq);
  return out;
}

// Both ends are included, and a from greater than to gives an empty list.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_F(LogTest, RingKeepsTheNewestCapEntries) {
  Logger log("", 800);
  for (int i = 1; i <= 800; ++i) log.Info("entry %d", i);
  auto [all, last] = log.Snapshot(0, 0);
  EXPECT_EQ(seqs(all), range(1, 800));
  EXPECT_EQ(all.front().Msg, "entry 1");
  log.Warn("entry %d", 801);
  // Entry 801 pushes out entry 1, so the ring still holds 800 entries, now 2 to 801.
  std::tie(all, last) = log.Snapshot(-1, 0);
  EXPECT_EQ(seqs(all), range(2, 801));
  EXPECT_EQ(last, 801);
  EXPECT_EQ(all.back().Level, "WARN");

  // Many times round the ring, texts of changing length replace older ones
  // whole, and a limited snapshot across the wrap keeps the order.
  auto text = [](int i) {
    // The padding runs from 0 to 240 bytes. Entry 810 has 5 * 40 = 200 tildes, and entry 1610,
    // which pushes it out 800 entries later, has none, so anything left of the older text would
    // show.
    return "entry " + std::to_string(i) + std::string(size_t(i % 7) * 40, '~');
  };
  for (int i = 802; i <= 2500; ++i) log.Info("%s", text(i));
  std::tie(all, last) = log.Snapshot(2000, 0);
  EXPECT_EQ(seqs(all), range(2001, 2500));
  for (const auto& e : all) EXPECT_EQ(e.Msg, text(int(e.Seq)));
  std::tie(all, last) = log.Snapshot(0, 3);
  EXPECT_EQ(seqs(all), range(2498, 2500));
  EXPECT_EQ(last, 2500);
}

TEST_F(LogTest, SnapshotLimits) {
  Logger log("", 800);
  auto [none, zero] = log.Snapshot(0, 200);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(zero, 0);
  for (int i = 0; i < 800; ++i) log.OK("x");
  // Entries numbered above after are selected, then the newest limit of them are kept, and a limit
  // of 0 or less means no limit. For {790, 3} the candidates are 791 to 800 and the result is 798
  // to 800. An after beyond the end gives no entries, yet last still reads 800.
  struct Case {
    int64_t after;
    int limit;
    std::vector<int64_t> want;
  } cases[] = {
      {0, 200, range(601, 800)}, {800, 200, {}},
      {-1, 0, range(1, 800)},    {790, 200, range(791, 800)},
      {790, 3, range(798, 800)}, {5000, -1, {}},
      {10, -7, range(11, 800)},
  };
  for (const auto& c : cases) {
    auto [got, last] = log.Snapshot(c.after, c.limit);
    EXPECT_EQ(seqs(got), c.want) << c.after << "/" << c.limit;
    EXPECT_EQ(last, 800);
  }
}

TEST_F(LogTest, ZeroCapacityKeepsNothingButCounts) {
  Logger log("", 0);
  log.Info("a");
  log.Info("b");
  auto [got, last] = log.Snapshot(0, 0);
  EXPECT_TRUE(got.empty());
  // With nothing kept, last stays 0 even after two lines. In the ring of one below, the second
  // line carries number 2.
  EXPECT_EQ(last, 0);
  Logger one("", 1);
  one.Info("a");
  one.Info("b");
  std::tie(got, last) = one.Snapshot(0, 0);
  EXPECT_EQ(seqs(got), std::vector<int64_t>{2});
}

TEST_F(LogTest, FileAndConsoleLines) {
  ::unsetenv("KESTRUNE_QUIET");
  std::string console = captureStdout([&] {
    Logger log(dir_.string(), 10);
    log.OK("已连接 %s", "a");
    log.Error("失败：%v", Error("x"));
    log.Info("two\nlines");
  });
  const std::string t = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  // The terminal pads the level to five characters, as in [OK   ], and the file does not. In the
  // patterns \\n matches a backslash and an n, while \n matches a real line break, so the message
  // with a line break must stay on one line.
  EXPECT_TRUE(std::regex_match(
      console, std::regex(t + R"( \[OK   \] 已连接 a\n)" + t + R"( \[ERROR\] 失败：x\n)" + t +
                          R"( \[INFO \] two\\nlines\n)")))
      << console;
  std::string inFile = ReadAll(file());
  EXPECT_TRUE(std::regex_match(
      inFile, std::regex(t + R"( \[OK\] 已连接 a\n)" + t + R"( \[ERROR\] 失败：x\n)" + t +
                         R"( \[INFO\] two\\nlines\n)")))
      << inFile;
}

// When standard output is the journal, each terminal line leads with its
// level's priority; the file, and a terminal or pipe, see no change. A
// JOURNAL_STREAM inherited from elsewhere names another file.
TEST_F(LogTest, JournalLinesLeadWithTheirPriority) {
  ::unsetenv("KESTRUNE_QUIET");
  const std::string t = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  struct stat other {};
  // The directory lends its device and inode as a file that exists but is not standard output.
  ASSERT_EQ(::stat(dir_.c_str(), &other), 0);
  enum class Stream { Stdout, Other, Unset };
  struct Case {
    Stream stream;
    const char* lead[4];  // for ERROR, WARN, OK, INFO
  } cases[] = {
      {Stream::Stdout, {"<3>", "<4>", "<6>", "<6>"}},
      {Stream::Other, {"", "", "", ""}},
      {Stream::Unset, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stream));
    // The log file is appended to, and regex_match has to match the whole text, so lines of the
    // previous case must not remain.
    fs::remove(file());
    std::string console = captureStdout([&] {
      // This has to run inside the capture, where descriptor 1 is already the temporary file. Its
      // identity taken earlier would name the wrong file.
      struct stat out {};
      ::fstat(1, &out);
      const struct stat& named = c.stream == Stream::Stdout ? out : other;
      if (c.stream == Stream::Unset) {
        ::unsetenv("JOURNAL_STREAM");
      } else {
        ::setenv("JOURNAL_STREAM",
                 (std::to_string(named.st_dev) + ":" + std::to_string(named.st_ino)).c_str(), 1);
      }
      Logger log(dir_.string(), 10);
      log.Error("e");
      log.Warn("w");
      log.OK("o");
      log.Info("i");
    });
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_TRUE(std::regex_match(
        console, std::regex(std::string(c.lead[0]) + t + R"( \[ERROR\] e\n)" + c.lead[1] + t +
                            R"( \[WARN \] w\n)" + c.lead[2] + t + R"( \[OK   \] o\n)" + c.lead[3] +
                            t + R"( \[INFO \] i\n)")))
        << console;
    std::string inFile = ReadAll(file());
    EXPECT_TRUE(
        std::regex_match(inFile, std::regex(t + R"( \[ERROR\] e\n)" + t + R"( \[WARN\] w\n)" + t +
                                            R"( \[OK\] o\n)" + t + R"( \[INFO\] i\n)")))
        << inFile;
  }
}

// Texts from the server or the user reach the log as they are: in the two
// copies meant for reading (terminal and file, a pipe or the journal alike)
// they can neither split an entry nor send escape sequences; the ring keeps
// the original for the console.
TEST_F(LogTest, ControlsShowAsEscapesInTerminalAndFileOnly) {
  ::unsetenv("KESTRUNE_QUIET");
  // The literal is split before "end" because a hex escape takes as many hex digits as follow, and
  // the e would become part of \x85.
  const std::string msg =
      "第一行\n第二行\r\x1b]0;title\x07\x1b[2J\x7f\xc2\x85"
      "end";
  const std::string shown = R"(第一行\n第二行\r\x1b]0;title\x07\x1b[2J\x7f\u0085end)";
  Logger* kept = nullptr;
  std::string console = captureStdout([&] {
    // The Logger is made inside the capture but has to outlive it, so that the ring can be read
    // afterwards. The unique_ptr below takes it over.
    kept = new Logger(dir_.string(), 10);
    kept->Warn("%s", msg);
  });
  std::unique_ptr<Logger> log(kept);
  EXPECT_TRUE(console.ends_with("[WARN ] " + shown + "\n")) << console;
  std::string inFile = ReadAll(file());
  EXPECT_TRUE(inFile.ends_with("[WARN] " + shown + "\n")) << inFile;
  EXPECT_EQ(log->Snapshot(0, 0).first.at(0).Msg, msg);
}

TEST(LogMessageBound, LongTextsEndInTheirLength) {
  const std::string chinese = "隧道";  // 3 bytes a character
  struct Case {
    std::string msg;
    std::string want;  // "" : kept as it is
  };
  // The first bytes of a run of `c`, then the mark.
  auto cut = [](char c, const std::string& mark) {
    // The mark counts towards the bound. For 8193 bytes it takes 24 bytes itself, so 8192 - 24 =
    // 8168 letters are kept.
    return std::string(kMaxLogMessage - mark.size(), c) + mark;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(kMaxLogMessage, 'a'), ""},
      {std::string(kMaxLogMessage + 1, 'a'), cut('a', "…（共 8193 字节）")},
      {std::string(1048590, 'x'), cut('x', "…（共 1048590 字节）")},
  };
  for (const Case& c : cases) {
    std::string got = BoundedLogMessage(c.msg);
    EXPECT_EQ(got, c.want.empty() ? c.msg : c.want) << c.msg.size();
    EXPECT_LE(got.size(), kMaxLogMessage);
  }
  // A cut never splits a character.
  std::string text;
  while (text.size() <= kMaxLogMessage) text += chinese;
  // The text has grown to 1366 * 6 = 8196 bytes, and the 24-byte mark leaves room for 8168. That
  // falls inside a 3-byte character, so the cut moves back to 8166 bytes, which is 2722 whole
  // characters.
  std::string got = BoundedLogMessage(text);
  const std::string mark = "…（共 " + std::to_string(text.size()) + " 字节）";
  ASSERT_TRUE(got.ends_with(mark)) << got.substr(got.size() - 40);
  const std::string kept = got.substr(0, got.size() - mark.size());
  EXPECT_EQ(kept.size() % chinese.size(), 0u);
  EXPECT_TRUE(text.starts_with(kept));
  // The cut must not take more than it needs either: 8166 + 24 = 8190 is above 8192 - 6 = 8186.
  EXPECT_GT(kept.size() + mark.size(), kMaxLogMessage - chinese.size());
}

// A server's megabyte message cannot pin megabytes in the ring, the file or
// the terminal.
TEST_F(LogTest, OneEntryHoldsAtMostItsBound) {
  ::unsetenv("KESTRUNE_QUIET");
  const std::string huge(1 << 20, 'm');
  Logger* kept = nullptr;
  std::string console = captureStdout([&] {
    kept = new Logger(dir_.string(), 10);
    kept->Warn("未知消息：%s", huge);
  });
  std::unique_ptr<Logger> log(kept);
  const std::string msg = log->Snapshot(0, 0).first.at(0).Msg;
  EXPECT_EQ(msg.size(), kMaxLogMessage);
  // The length in the mark is that of the formatted message: 1048576 letters plus 15 bytes for the
  // five characters before them.
  EXPECT_TRUE(msg.ends_with("…（共 1048591 字节）")) << msg.substr(msg.size() - 40);
  EXPECT_TRUE(console.ends_with("[WARN ] " + msg + "\n")) << console.size();
  std::string inFile = ReadAll(file());
  EXPECT_TRUE(inFile.ends_with("[WARN] " + msg + "\n")) << inFile.size();
}

TEST_F(LogTest, QuietSilencesOnlyTheConsole) {
  // Any non-empty value silences the terminal, even "0" and "false", while an empty value counts
  // as unset. The ring and the file get the line in every case.
  struct Case {
    const char* quiet;  // nullptr: unset
    bool silent;
  } cases[] = {{"1", true}, {"0", true}, {"false", true}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.quiet) {
      ::setenv("KESTRUNE_QUIET", c.quiet, 1);
    } else {
      ::unsetenv("KESTRUNE_QUIET");
    }
    fs::remove(file());
    std::string console = captureStdout([&] {
      Logger log(dir_.string(), 10);
      log.Info("hello");
      EXPECT_EQ(log.Snapshot(0, 0).first.size(), 1u);
    });
    EXPECT_EQ(console.empty(), c.silent) << (c.quiet ? c.quiet : "unset");
    EXPECT_NE(ReadAll(file()).find("[INFO] hello"), std::string::npos);
  }
}

TEST_F(LogTest, RotationAtStart) {
  struct Case {
    // The limit is 8 MiB, or 8388608 bytes, and a file of exactly that size is still appended to.
    // One byte more and it is moved aside before the first line is written.
    off_t size;
    bool rotated;
  } cases[] = {{8388608, false}, {8388609, true}};
  for (const auto& c : cases) {
    // An older file left by an earlier case would make the exists check below pass for the wrong
    // reason.
    fs::remove(dir_ / "kestrune.log.1");
    // truncate does not create a file, so an empty one is made first and then stretched to the
    // size without writing megabytes.
    std::ofstream(file(), std::ios::trunc).close();
    ASSERT_EQ(::truncate(file().c_str(), c.size), 0);
    Logger(dir_.string(), 10).Info("after");
    EXPECT_EQ(fs::exists(dir_ / "kestrune.log.1"), c.rotated) << c.size;
    std::uintmax_t newSize = fs::file_size(file());
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir_ / "kestrune.log.1"), static_cast<std::uintmax_t>(c.size));
      EXPECT_LT(newSize, 100u);
    } else {
      EXPECT_GT(newSize, static_cast<std::uintmax_t>(c.size));
    }
  }
}

TEST_F(LogTest, MissingDirectoriesAreCreated) {
  fs::path nested = dir_ / "a" / "b";
  Logger(nested.string(), 10).Info("x");
  EXPECT_TRUE(fs::exists(nested / "kestrune.log"));
}

TEST_F(LogTest, NoFileWithoutUsableDirectory) {
  // A regular file stands where a parent directory would be needed, so "plain/logs" cannot be
  // created.
  std::ofstream(dir_ / "plain") << "x";
  for (const std::string& d : {std::string(), (dir_ / "plain" / "logs").string()}) {
    fs::path cwdBefore = fs::current_path();
    // If an empty directory name were taken as the current directory, the log would land in dir_,
    // where the check after the loop would find it.
    fs::current_path(dir_);
    Logger log(d, 10);
    log.Info("still works");
    fs::current_path(cwdBefore);
    EXPECT_EQ(log.Snapshot(0, 0).first.size(), 1u);
  }
  EXPECT_FALSE(fs::exists(dir_ / "kestrune.log"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "plain"));
}

TEST(LogEntryJson, KeysInOrder) {
  JsonWriter w;
  ToJson(w, LogEntry{7, "2024-03-05 09:07:02", "OK", "<ok>"});
  EXPECT_EQ(w.str(),
            R"({"seq":7,"time":"2024-03-05 09:07:02","level":"OK","msg":"\u003cok\u003e"})");
}

}  // namespace
}  // namespace kestrune
