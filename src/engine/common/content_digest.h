// The hash a content is known by: XXH3-128, incremental. It tells files apart and proves a
// rebuilt file, at memory speed, so that hashing a large file costs a fraction of reading it.
// It is no defence against a forger: what is trusted about a patch is proven by its SHA-256
// and signature, which cover the hashes of its contents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tilv2 {

// The 128-bit hash in its canonical byte order (the high half first, each half big-endian), as
// xxhsum prints it.
using ContentDigest = std::array<uint8_t, 16>;

class ContentHash {
 public:
  ContentHash();
  void Update(std::span<const uint8_t> data);
  // Returns the digest; the object is then reset for a new content.
  ContentDigest Finish();

  static ContentDigest Of(std::span<const uint8_t> data);

 private:
  // xxHash's XXH3_state_t (576 bytes, 64-aligned), kept opaque so that its header stays out
  // of ours.
  alignas(64) unsigned char state_[640];
};

}  // namespace tilv2
