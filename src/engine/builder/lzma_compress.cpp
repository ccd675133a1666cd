// One-shot raw LZMA compression with pinned parameters (preset 9, extreme), in the payload
// form lzma_decode.h reads.
#include "lzma_compress.h"

#include <lzma.h>

namespace tilv2 {

Result<Bytes> CompressLzma(ByteView data, const LzmaOptions& options) {
  if (options.dictionarySize > kMaxLzmaDictionary || options.dictionarySize < 4096 ||
      options.literalContextBits + options.literalPositionBits > 4 || options.positionBits > 4) {
    return Status::kBadArgument;
  }
  lzma_options_lzma lzma{};
  if (lzma_lzma_preset(&lzma, 9 | LZMA_PRESET_EXTREME)) return Status::kInternal;
  // The dictionary need not exceed the data: a smaller one decodes with less memory.
  uint32_t dictionary = 4096;
  while (dictionary < options.dictionarySize && dictionary < data.size()) dictionary <<= 1;
  lzma.dict_size = std::min(dictionary, options.dictionarySize);
  lzma.lc = options.literalContextBits;
  lzma.lp = options.literalPositionBits;
  lzma.pb = options.positionBits;
  lzma.ext_flags = 0;  // no end marker: the block states its decoded size
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  // LZMA1 has no uncompressed chunks: data it cannot compress grows by up to a few percent
  // (every literal costs its bits and a flag).
  Bytes out(kLzmaPropertyBytes + data.size() + data.size() / 8 + 4096);
  const uint8_t dictionaryProperty = LzmaPropertyOfDictionary(lzma.dict_size);
  if (LzmaDictionaryOfProperty(dictionaryProperty) != lzma.dict_size) return Status::kInternal;
  out[0] = uint8_t((lzma.pb * 5 + lzma.lp) * 9 + lzma.lc);
  // The encoder writes the stream's first byte, always 0, where the properties end; the
  // stream then goes on over it.
  size_t written = kLzmaPropertyBytes - 1;
  if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &written,
                             out.size()) != LZMA_OK ||
      written < kLzmaPropertyBytes || out[kLzmaPropertyBytes - 1] != 0) {
    return Status::kInternal;
  }
  out[kLzmaPropertyBytes - 1] = dictionaryProperty;
  out.resize(written);
  return out;
}

}  // namespace tilv2
