// SHA-256 against the FIPS 180-4 examples, and incremental updates against one-shot hashing.
#include "engine/common/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace tilv2 {
namespace {

// Compares digests in hexadecimal for fixed messages, then checks that feeding one message in
// pieces gives the same digest as hashing it whole. AsBytes only borrows the string's bytes, so
// the string must outlive the call that reads the span.
std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, KnownVectors) {
  const struct {
    std::string message;
    const char* digest;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& testCase : kCases) {
    EXPECT_EQ(ToHex(Sha256::Of(AsBytes(testCase.message))), testCase.digest);
  }
}

TEST(Sha256, PiecewiseUpdatesEqualOneShot) {
  std::string message;
  for (int i = 0; i < 1000; ++i) message.push_back(char(i * 7));
  const Sha256Digest whole = Sha256::Of(AsBytes(message));
  // SHA-256 consumes 64-byte blocks, so these sizes leave different remainders between calls: 63
  // stops a byte short of a block, 65 carries one over, 200 fills three and leaves 8.
  for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 200u}) {
    Sha256 hash;
    for (size_t at = 0; at < message.size(); at += piece) {
      // substr cuts the last piece to what is left: with pieces of 3, the one at 999 holds a
      // single byte.
      hash.Update(AsBytes(message.substr(at, piece)));
    }
    EXPECT_EQ(hash.Finish(), whole) << "piece " << piece;
  }
}

}  // namespace
}  // namespace tilv2
