// One-shot raw LZMA2 compression with pinned parameters (preset 9, extreme).
#include "lzma_compress.h"

#include <lzma.h>

#include "../lzma_decode.h"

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
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(1 + lzma_stream_buffer_bound(data.size()));
  uint32_t propertiesSize = 0;
  if (lzma_properties_size(&propertiesSize, filters) != LZMA_OK || propertiesSize != 1 ||
      lzma_properties_encode(filters, out.data()) != LZMA_OK) {
    return Status::kInternal;
  }
  size_t written = 1;
  if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &written,
                             out.size()) != LZMA_OK) {
    return Status::kInternal;
  }
  out.resize(written);
  return out;
}

}  // namespace tilv2
