// Joining paths into the 260-byte buffers: the last fitting length and the first that does not.
#include "disc/path_join.h"

#include <gtest/gtest.h>

#include <string>

#include "interface/path_limits.h"

namespace {

// Holds only lengths, since the test builds the text from them; fits is the result JoinPath must
// return.
struct JoinCase {
  const char* what;
  std::size_t headLength;
  std::size_t tailLength;
  bool fits;
};

TEST(JoinPath, FitsUpTo259CharactersAndLeavesTheBufferAloneBeyond) {
  // With 256 + 4, the tail's 4 is not below the remaining 260 - 256 = 4, so no byte is left for
  // the terminator.
  const JoinCase cases[] = {
      {"259 characters", 255, 4, true},         {"260 characters", 256, 4, false},
      {"head alone of 259", 259, 0, true},      {"head alone of 260", 260, 0, false},
      {"tail alone of 259", 0, 259, true},      {"tail alone of 260", 0, 260, false},
      {"both far too long", 4000, 4000, false},
  };
  for (const JoinCase& c : cases) {
    const std::string head(c.headLength, 'h');
    const std::string tail(c.tailLength, 't');
    // One guard byte past the 260-byte buffer shows any overrun.
    char buffer[kPathBytes + 1];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    // The capacity passed is kPathBytes, not the buffer's real size, so the guard byte lies
    // outside what JoinPath may write.
    ASSERT_EQ(JoinPath(buffer, kPathBytes, head.c_str(), tail.c_str()), c.fits) << c.what;
    EXPECT_EQ(buffer[kPathBytes], '#') << c.what;
    if (c.fits) {
      EXPECT_EQ(std::string(buffer), head + tail) << c.what;
    } else {
      // Copying the head before checking the tail would leave an 'h' here.
      EXPECT_EQ(buffer[0], '#') << c.what << ": buffer written on failure";
    }
  }
}

TEST(JoinPath, JoinsWithoutASeparator) {
  char buffer[kPathBytes];
  // The head must bring its own trailing backslash.
  ASSERT_TRUE(
      JoinPath(buffer, sizeof buffer, "C:\\Game\\TLData\\Res\\Objects\\", "tilv2update.tmp"));
  EXPECT_STREQ(buffer, "C:\\Game\\TLData\\Res\\Objects\\tilv2update.tmp");
}

}  // namespace
