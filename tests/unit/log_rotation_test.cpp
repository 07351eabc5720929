#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/log.h"
#include "temp_files.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// A running client's file is moved aside once a write has taken it past the
// limit; the next line starts the new file, and only one older file stays.
TEST(LogRotation, WhileRunning) {
  ::setenv("KESTRUNE_QUIET", "1", 1);
  test::TempDir tmp;
  fs::path file = tmp.path() / "kestrune.log", old = tmp.path() / "kestrune.log.1";
  test::WriteAll(old, "older generation\n");
  test::WriteAll(file, "");
  ASSERT_EQ(::truncate(file.c_str(), 8388608 - 5), 0);
  Logger log(tmp.path().string(), 10);
  log.Info("crosses the limit");
  EXPECT_EQ(test::ReadAll(old), "older generation\n");
  std::uintmax_t full = fs::file_size(file);
  EXPECT_GT(full, 8388608u);
  log.Warn("first of the new file");
  log.Info("second");
  EXPECT_EQ(fs::file_size(old), full);
  EXPECT_TRUE(test::ReadAll(old).ends_with("[INFO] crosses the limit\n"));
  std::string fresh = test::ReadAll(file);
  EXPECT_EQ(fresh.find("crosses"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("[WARN] first of the new file\n"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("[INFO] second\n"), std::string::npos) << fresh;
  EXPECT_LT(fresh.size(), 200u);
  ::unsetenv("KESTRUNE_QUIET");
}

TEST(LogCounts, PerLevel) {
  ::setenv("KESTRUNE_QUIET", "1", 1);
  Logger log("", 1);  // the ring keeps one; the counts keep everything
  log.Info("a");
  log.Info("b");
  log.OK("c");
  log.Error("d");
  EXPECT_EQ(log.Counts(), (std::vector<std::pair<std::string, int64_t>>{
                              {"INFO", 2}, {"OK", 1}, {"WARN", 0}, {"ERROR", 1}}));
  ::unsetenv("KESTRUNE_QUIET");
}

}  // namespace
}  // namespace kestrune
