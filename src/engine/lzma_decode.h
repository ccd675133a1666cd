// Streaming decoder of LZMA2 payloads: one byte of dictionary-size property (at most
// kMaxLzmaDictionary), then raw LZMA2 chunks ending with the end marker. Memory is the
// dictionary plus liblzma's fixed state (about 30 KiB), whatever the payload size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "result.h"

namespace tilv2 {

inline constexpr uint32_t kMaxLzmaDictionary = 8u << 20;

class LzmaDecoder {
 public:
  // kUnsupported for a dictionary larger than kMaxLzmaDictionary, kBadPatch for a property
  // byte that is not one.
  static Result<std::unique_ptr<LzmaDecoder>> Create(uint8_t dictionaryProperty);
  ~LzmaDecoder();
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  // Decodes from `in` into `out`; `consumed` and `produced` say how much of each was used.
  // `finished` turns true once the end marker was decoded. Data that does not decode is
  // kBadPatch.
  Status Decode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& consumed,
                size_t& produced, bool& finished);

  uint32_t DictionarySize() const { return dictionarySize_; }

 private:
  struct State;
  explicit LzmaDecoder(std::unique_ptr<State> state, uint32_t dictionarySize);
  std::unique_ptr<State> state_;
  uint32_t dictionarySize_;
};

// The dictionary size a property byte stands for (xz's LZMA2 rule); 0 for an invalid byte.
uint32_t LzmaDictionaryOfProperty(uint8_t property);

}  // namespace tilv2
