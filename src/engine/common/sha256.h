// SHA-256 (FIPS 180-4), incremental, for file and section hashes. The hashing itself is
// OpenSSL's libcrypto (its assembly where the CPU has SHA extensions or vector units).
#pragma once

#include <array>
#include <cstddef>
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
  // libcrypto's SHA256_CTX (112 bytes), kept opaque so that its header stays out of ours.
  alignas(8) unsigned char context_[128];
};

// Lower-case hexadecimal, two characters a byte (64 for a digest).
std::string ToHex(std::span<const uint8_t> bytes);

}  // namespace tilv2
