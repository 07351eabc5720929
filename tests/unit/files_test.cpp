#include "common/files.h"

#include <gtest/gtest.h>

#include "unit/temp_files.h"

namespace kestrune {
namespace {

TEST(ReadNumbers, TakesTheLeadingNumbersOfASmallFile) {
  test::TempDir dir;
  const struct {
    const char* text;
    size_t most;
    std::vector<int64_t> want;
  } cases[] = {
      {"1048576\n", 1, {1048576}},
      {"5123 1377 811 1 0 2011 0\n", 2, {5123, 1377}},  // /proc/self/statm
      {"  -7\t42", 5, {-7, 42}},
      {"12abc 5", 2, {12}},  // stops at what is not a number
      {"", 1, {}},
      {"abc", 1, {}},
      {"99999999999999999999", 1, {}},  // out of range: no figure rather than a wrong one
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / "n").string();
    test::WriteAll(path, c.text);
    EXPECT_EQ(ReadNumbers(path.c_str(), c.most), c.want) << c.text;
  }
  EXPECT_TRUE(ReadNumbers((dir.path() / "missing").c_str(), 1).empty());
}

}  // namespace
}  // namespace kestrune
