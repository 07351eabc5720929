#include <gtest/gtest.h>

#include "common/json_writer.h"

TEST(JsonWriter, Placeholder) {
  EXPECT_EQ(kestrune::JsonWriter().str(), "");
}
