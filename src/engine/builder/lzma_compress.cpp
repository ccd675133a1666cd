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
  const uint8_t dictionaryProperty = LzmaPropertyOfDictionary(lzma.dict_size);
  if (LzmaDictionaryOfProperty(dictionaryProperty) != lzma.dict_size) return Status::kInternal;
  const LzmaForm form = LzmaFormFor(data.size());
  lzma.ext_flags = 0;  // raw: no end marker, the block states its decoded size
  const lzma_filter filters[] = {
      {form == LzmaForm::kRaw ? LZMA_FILTER_LZMA1EXT : LZMA_FILTER_LZMA2, &lzma},
      {LZMA_VLI_UNKNOWN, nullptr}};
  // Raw LZMA has no uncompressed chunks: data it cannot compress grows by up to a few percent
  // (every literal costs its bits and a flag).
  Bytes out(kMaxLzmaPropertyBytes + data.size() + data.size() / 8 + 4096);
  // Both forms end their properties with the dictionary byte and put the stream right after
  // it. The encoder writes from there, except that a raw stream's first byte (always 0) lands
  // on the dictionary byte's place, which is then written over it.
  const size_t dictionaryAt = LzmaPropertyBytes(form) - 1;
  if (form == LzmaForm::kRaw) out[0] = uint8_t((lzma.pb * 5 + lzma.lp) * 9 + lzma.lc);
  size_t written = form == LzmaForm::kRaw ? dictionaryAt : dictionaryAt + 1;
  if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &written,
                             out.size()) != LZMA_OK ||
      written <= dictionaryAt + 1 || (form == LzmaForm::kRaw && out[dictionaryAt] != 0)) {
    return Status::kInternal;
  }
  out[dictionaryAt] = dictionaryProperty;
  out.resize(written);
  return out;
}

}  // namespace tilv2
