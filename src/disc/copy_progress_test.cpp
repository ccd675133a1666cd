// The copy and extraction progress figure, with the sizes of real copies and of files past 4 GiB.
#include "disc/copy_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

constexpr std::uint64_t kChunk = 1024000;  // bytes per chunk of the copy loops
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

struct ProgressCase {
  const char* what;
  std::uint64_t done;
  std::uint64_t size;
  int percent;
};

TEST(ProgressPercent, FiguresForKnownSizes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const ProgressCase cases[] = {
      {"200-chunk source after chunk 1", 1 * kChunk, 204800000, 0},
      {"200-chunk source after chunk 43", 43 * kChunk, 204800000, 21},
      {"200-chunk source after chunk 100", 100 * kChunk, 204800000, 50},
      {"200-chunk source after chunk 200", 200 * kChunk, 204800000, 100},
      {"one-chunk source after its chunk", kChunk, kChunk, 100},
      {"one-chunk source before its chunk", 0, kChunk, 0},
      {"empty source", 0, 0, 100},
      // 32-bit arithmetic gets these wrong: the position is negative as a signed 32-bit
      // value, and done * 100 wraps even as an unsigned one.
      {"2 GiB of a 3 GiB member", 2 * kGiB, 3 * kGiB, 66},
      {"one byte short of a 3 GiB member", 3 * kGiB - 1, 3 * kGiB, 99},
      {"4 GiB of an 8 GiB file", 4 * kGiB, 8 * kGiB, 50},
      {"a 5 TiB file nearly done", 5 * 1024 * kGiB - kChunk, 5 * 1024 * kGiB, 99},
      {"more done than recorded", 3 * kChunk, 2 * kChunk, 100},
      {"largest size, half done", kMax / 2, kMax, 49},
      {"largest size, one byte short", kMax - 1, kMax, 99},
      {"largest size, done", kMax, kMax, 100},
  };
  for (const ProgressCase& c : cases) {
    EXPECT_EQ(ProgressPercent(c.done, c.size), c.percent) << c.what;
  }
}

// A 3 GiB member read in full chunks: the bar never goes back and reaches 100 only with the
// last chunk.
TEST(ProgressPercent, ThreeGibMemberRisesSteadilyToHundredAtTheLastChunk) {
  const std::uint64_t size = 3 * kGiB;
  int previous = 0;
  std::uint64_t done = 0;
  while (done < size) {
    done = std::min(done + kChunk, size);
    const int percent = ProgressPercent(done, size);
    ASSERT_GE(percent, previous) << "after " << done << " bytes";
    ASSERT_LE(percent, 100);
    if (done < size) {
      ASSERT_LT(percent, 100) << "after " << done << " bytes";
    }
    previous = percent;
  }
  EXPECT_EQ(previous, 100);
}

// Against a 128-bit product on sizes around both sides of the exact-product limit and across
// the whole range, checked by a generator with a fixed seed.
TEST(ProgressPercent, MatchesA128BitProductEverywhere) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 100;
  for (int round = 0; round < 20000; ++round) {
    std::uint64_t size = next();
    if (round % 4 == 0) size = limit - 50 + size % 100;
    if (round % 4 == 1) size >>= size % 64;
    if (size == 0) continue;
    const std::uint64_t done = next() % size;
    const auto expected = static_cast<int>(static_cast<unsigned __int128>(done) * 100 / size);
    ASSERT_EQ(ProgressPercent(done, size), expected) << done << " of " << size;
  }
}

}  // namespace
