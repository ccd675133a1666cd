// The content hash against xxhsum's XXH3-128 (-H2) of known messages, and incremental updates
// against one-shot hashing across xxHash's internal block and stripe sizes.
#include "engine/common/content_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/common/sha256.h"

namespace tilv2 {
namespace {

std::span<const uint8_t> AsBytes(const std::string& text) {
  // The span borrows the string's bytes, so the string must outlive every use of it.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Pattern(size_t size) {
  std::string message;
  // Because 7 is coprime to 256, the bytes take all 256 values before they repeat; i = 37 gives
  // 259, stored as 3.
  for (size_t i = 0; i < size; ++i) message.push_back(char(i * 7));
  return message;
}

TEST(ContentHash, KnownVectors) {
  const struct {
    std::string message;
    const char* digest;
  } kCases[] = {
      {"", "99aa06d3014798d86001c324468d497f"},
      {"abc", "06b05ab6733a618578af5f94892f3950"},
      {std::string(1000, 'a'), "b01da365eddaa29cb3e7af627147db7c"},
      {Pattern(1000), "abee229cdadad76d10ad30264426c830"},
  };
  for (const auto& testCase : kCases) {
    // Each message goes through both the one-shot and the incremental path. For the empty one,
    // Update does nothing and Finish digests the freshly reset state.
    EXPECT_EQ(ToHex(ContentHash::Of(AsBytes(testCase.message))), testCase.digest);
    ContentHash hash;
    hash.Update(AsBytes(testCase.message));
    EXPECT_EQ(ToHex(hash.Finish()), testCase.digest);
  }
}

TEST(ContentHash, PiecewiseUpdatesEqualOneShotAndFinishResets) {
  const std::string message = Pattern(5000);
  const ContentDigest whole = ContentHash::Of(AsBytes(message));
  ContentHash hash;
  // Sizes on either side of xxHash's 64-byte stripe, 240-byte short-input limit and 1024-byte
  // block. One object serves all of them, so a missing reset in Finish would spoil the next size.
  for (size_t piece : {1u, 63u, 64u, 65u, 239u, 240u, 241u, 1024u, 1025u, 4999u}) {
    for (size_t at = 0; at < message.size(); at += piece) {
      // substr shortens the last piece: 4999 leaves one of 1 byte. The temporary string lives
      // until Update returns, so the span stays valid.
      hash.Update(AsBytes(message.substr(at, piece)));
    }
    EXPECT_EQ(hash.Finish(), whole) << "piece " << piece;  // and starts again from nothing
  }
  EXPECT_EQ(hash.Finish(), ContentHash::Of({}));
}

}  // namespace
}  // namespace tilv2
