// XXH3-128 through xxHash, compiled into this file alone (its inline form): no library to load
// on Windows, and its state kept in the object, so that hashing allocates nothing and cannot
// fail.
#include "engine/common/content_digest.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <new>

namespace tilv2 {
namespace {

XXH3_state_t* State(unsigned char* storage) {
  return std::launder(reinterpret_cast<XXH3_state_t*>(storage));
}

}  // namespace

ContentHash::ContentHash() {
  static_assert(sizeof(XXH3_state_t) <= sizeof(state_) && alignof(XXH3_state_t) <= 64);
  XXH3_128bits_reset(new (state_) XXH3_state_t);
}

void ContentHash::Update(std::span<const uint8_t> data) {
  if (!data.empty()) XXH3_128bits_update(State(state_), data.data(), data.size());
}

ContentDigest ContentHash::Finish() {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(State(state_)));
  XXH3_128bits_reset(State(state_));
  ContentDigest digest;
  static_assert(sizeof(canonical.digest) == digest.size());
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = canonical.digest[i];
  return digest;
}

ContentDigest ContentHash::Of(std::span<const uint8_t> data) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(data.data(), data.size()));
  ContentDigest digest;
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = canonical.digest[i];
  return digest;
}

}  // namespace tilv2
