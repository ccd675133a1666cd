// SHA-256 (FIPS 180-4), incremental, for file and section hashes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tilv2 {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void Update(std::span<const uint8_t> data);
  // Returns the digest; the object is then reset for a new message.
  Sha256Digest Finish();

  static Sha256Digest Of(std::span<const uint8_t> data);

 private:
  void Compress(const uint8_t* block);

  uint32_t state_[8];
  uint8_t buffer_[64];
  uint64_t totalBytes_ = 0;
  size_t buffered_ = 0;
};

// Lower-case hexadecimal, 64 characters.
std::string ToHex(const Sha256Digest& digest);

}  // namespace tilv2
