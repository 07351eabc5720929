/*
 * Checks Format's printf-like verbs, including padding, literal percent signs and missing
 * arguments.
 */
#include <gtest/gtest.h>

#include "common/strfmt.h"

namespace kestrune {
namespace {

// Width counts characters, not bytes: "中文" under %-4s gets two spaces. Longer text is never cut,
// and a verb without an argument is reported in the output.
TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%s:%d", "host", 7000), "host:7000"},
      {Format("%v / %w", Error("拒绝"), Error()), "拒绝 / <nil>"},
      {Format("[%-5s][%-5s][%-5s]", "OK", "ERROR", "LONGER"), "[OK   ][ERROR][LONGER]"},
      {Format("[%5s]", "ab"), "[   ab]"},
      {Format("[%-4s]", "中文"), "[中文  ]"},
      {Format("%d%%", int64_t{-3}), "-3%"},
      {Format("%v", true), "true"},
      {Format("%s and %d", "one"), "one and %!d(MISSING)"},
      {Format("ends with %"), "ends with %"},
      {Format("no verbs"), "no verbs"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kestrune
