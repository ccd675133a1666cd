// SHA-256 through OpenSSL's libcrypto. Its SHA256_* functions keep the whole state in one
// plain structure: no allocation and no failure, which the incremental interface relies on,
// and no provider or configuration machinery (nothing is loaded at run time). They run the same
// assembly as libcrypto's EVP digests.
#define OPENSSL_API_COMPAT 10101  // SHA256_Init/Update/Final, marked deprecated from 3.0 on
#include "engine/common/sha256.h"

#include <openssl/sha.h>

#include <new>

namespace tilv2 {
namespace {

static_assert(sizeof(SHA256_CTX) <= 128 && alignof(SHA256_CTX) <= 8);

SHA256_CTX* Context(unsigned char* storage) {
  return std::launder(reinterpret_cast<SHA256_CTX*>(storage));
}

}  // namespace

Sha256::Sha256() { SHA256_Init(new (context_) SHA256_CTX); }

void Sha256::Update(std::span<const uint8_t> data) {
  if (!data.empty()) SHA256_Update(Context(context_), data.data(), data.size());
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest;
  SHA256_Final(digest.data(), Context(context_));
  SHA256_Init(Context(context_));
  return digest;
}

Sha256Digest Sha256::Of(std::span<const uint8_t> data) {
  Sha256 hash;
  hash.Update(data);
  return hash.Finish();
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

}  // namespace tilv2
