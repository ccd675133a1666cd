#include "core/version_text.h"

#include <gtest/gtest.h>

TEST(ParseVersionNumbers, ReadsLikeScanfWithDots) {
  struct Case {
    const char* text;
    int build;
  } cases[] = {
      {"1.0.0.900", 900},
      {"1.0.0.932", 932},
      {"1.0.0.1022", 1022},
      {"1, 0, 0, 1022", 0},
      {"1.0.0", 0},
      {"", 0},
      {"1.0.0. 1021", 1021},
      {"1.0.0.+933", 933},
      {"1.0.0.-5", -5},
      {"1.0.0.1022abc", 1022},
      {"1..0.0.5", 0},
      {"1.0.0.x", 0},
      {"1.0.0.99999999999", 2147483647},
      {"1.0.0.-99999999999", -2147483647 - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVersionNumbers(c.text).part[3], c.build) << c.text;
  VersionNumbers numbers = ParseVersionNumbers(" 1 .2");
  EXPECT_EQ(numbers.part[0], 1);
  EXPECT_EQ(numbers.part[1], 0);  // the blank before the dot stops the parse
}
