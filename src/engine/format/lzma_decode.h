// Streaming decoder of LZMA payloads, in two forms:
// - LZMA2: a byte of dictionary-size property (at most kMaxLzmaDictionary), then raw LZMA2
//   chunks up to and including the end marker. Its uncompressed chunks cost nothing to decode,
//   so large blocks with incompressible stretches use it.
// - raw LZMA: a byte of literal and position properties ((pb × 5 + lp) × 9 + lc, lc + lp ≤ 4,
//   pb ≤ 4), the dictionary-size byte, then a raw LZMA stream of exactly the payload's decoded
//   size without an end marker and without its first byte, which is always 0 (the decoder
//   supplies it). Small blocks use it: it has no chunk headers to pay for.
// Memory is the dictionary plus liblzma's fixed state (about 30 KiB), whatever the payload
// size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/common/result.h"

namespace tilv2 {

inline constexpr uint32_t kMaxLzmaDictionary = 8u << 20;
inline constexpr size_t kMaxLzmaPropertyBytes = 2;

enum class LzmaForm { kLzma2, kRaw };
constexpr size_t LzmaPropertyBytes(LzmaForm form) { return form == LzmaForm::kRaw ? 2 : 1; }

class LzmaDecoder {
 public:
  // `properties` are the payload's first LzmaPropertyBytes(form) bytes, `decodedSize` what it
  // decodes to. kUnsupported for a dictionary larger than kMaxLzmaDictionary, kBadPatch for
  // properties that are none.
  static Result<std::unique_ptr<LzmaDecoder>> Create(LzmaForm form,
                                                     std::span<const uint8_t> properties,
                                                     uint64_t decodedSize);
  ~LzmaDecoder();
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  // Decodes from `in` into `out`; `consumed` and `produced` say how much of each was used.
  // `finished` turns true once the stream ends (LZMA2: its end marker; raw: the decoded size). Data
  // that does not decode is kBadPatch.
  Status Decode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& consumed,
                size_t& produced, bool& finished);

  uint32_t DictionarySize() const { return dictionarySize_; }

 private:
  struct State;
  explicit LzmaDecoder(std::unique_ptr<State> state, uint32_t dictionarySize);
  std::unique_ptr<State> state_;
  uint32_t dictionarySize_;
};

// The dictionary size a property byte stands for (xz's rule: `p` ≤ 40 stands for
// (2 | (p & 1)) << (p / 2 + 11)); 0 for an invalid byte.
uint32_t LzmaDictionaryOfProperty(uint8_t property);
// The smallest property byte whose dictionary holds `size` bytes.
uint8_t LzmaPropertyOfDictionary(uint32_t size);

}  // namespace tilv2
