// LZMA2 decoding through liblzma's raw decoder.
#include "lzma_decode.h"

#include <lzma.h>

namespace tilv2 {

// Decodes raw LZMA2 chunks piece by piece through one liblzma stream. Create turns the property
// byte into a dictionary size, refuses sizes outside the bound and sets up the stream. Decode then
// points that stream at the caller's buffers on each call, so position and dictionary carry over
// between calls, and State frees them with lzma_end.
struct LzmaDecoder::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  ~State() { lzma_end(&stream); }
};

uint32_t LzmaDictionaryOfProperty(uint8_t property) {
  if (property > 40) return 0;
  // The formula would give 2 << 31 here, which does not fit in 32 bits.
  if (property == 40) return UINT32_MAX;
  // Even properties give 2 and odd ones 3 times a power of two: 22 gives 2 << 22 = 8 MiB, 23 gives
  // 3 << 22 = 12 MiB.
  return (2u | (property & 1u)) << (property / 2 + 11);
}

LzmaDecoder::LzmaDecoder(std::unique_ptr<State> state, uint32_t dictionarySize)
    : state_(std::move(state)), dictionarySize_(dictionarySize) {}

LzmaDecoder::~LzmaDecoder() = default;

Result<std::unique_ptr<LzmaDecoder>> LzmaDecoder::Create(uint8_t dictionaryProperty) {
  const uint32_t dictionary = LzmaDictionaryOfProperty(dictionaryProperty);
  if (dictionary == 0) return Status::kBadPatch;
  if (dictionary > kMaxLzmaDictionary) return Status::kUnsupported;
  lzma_options_lzma options{};
  // LZMA2 chunks carry their own literal and position settings, so the raw decoder needs only the
  // dictionary size.
  options.dict_size = dictionary;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  auto state = std::make_unique<State>();
  const lzma_ret ret = lzma_raw_decoder(&state->stream, filters);
  if (ret == LZMA_MEM_ERROR) return Status::kOutOfMemory;
  if (ret != LZMA_OK) return Status::kInternal;
  return std::unique_ptr<LzmaDecoder>(new LzmaDecoder(std::move(state), dictionary));
}

Status LzmaDecoder::Decode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& consumed,
                           size_t& produced, bool& finished) {
  lzma_stream& stream = state_->stream;
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  const lzma_ret ret = lzma_code(&stream, LZMA_RUN);
  consumed = in.size() - stream.avail_in;
  produced = out.size() - stream.avail_out;
  finished = ret == LZMA_STREAM_END;
  if (ret == LZMA_OK || ret == LZMA_STREAM_END) return Status::kOk;
  if (ret == LZMA_BUF_ERROR) return Status::kOk;  // no progress possible with these buffers
  if (ret == LZMA_MEM_ERROR) return Status::kOutOfMemory;
  return Status::kBadPatch;
}

}  // namespace tilv2
