#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace kestrune {
namespace {

TEST(VisibleControls, EscapesEveryControlAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain 中文 text", "plain 中文 text"},
      {"a\nb\r\tc", R"(a\nb\r\tc)"},
      {std::string("\0\x01\x1b[31m\x1f", 8), R"(\x00\x01\x1b[31m\x1f)"},
      {"del\x7f", R"(del\x7f)"},
      // C1 controls as UTF-8 (NEL, CSI, the end of the range); U+00A0 and
      // other two-byte characters stay.
      {"\xc2\x85|\xc2\x9b|\xc2\x9f|\xc2\xa0|\xc3\xa9", R"(\u0085|\u009b|\u009f|)"
                                                       "\xc2\xa0|\xc3\xa9"},
      // A lead byte at the very end is not a control.
      {"x\xc2", "x\xc2"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleControls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrune
