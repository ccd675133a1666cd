// LZMA decoding through liblzma's raw decoders: LZMA2, or LZMA1 with a known size and no end
// marker.
#include "engine/format/lzma_decode.h"

#include <lzma.h>

namespace tilv2 {

// Owns the liblzma stream for one decoder's lifetime. lzma_end also accepts a stream that was only
// initialised, so a State dropped when Create fails is released the same way.
struct LzmaDecoder::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  bool firstFed = false;
  ~State() { lzma_end(&stream); }
};

// Even properties give 2 and odd ones 3, shifted up: 0 is 2 << 11 = 4096, 1 is 3 << 11 = 6144. 40
// is special because 4 GiB does not fit 32 bits. 0 marks an invalid property, which Create
// refuses.
uint32_t LzmaDictionaryOfProperty(uint8_t property) {
  if (property > 40) return 0;
  if (property == 40) return UINT32_MAX;
  return (2u | (property & 1u)) << (property / 2 + 11);
}

// The smallest property whose dictionary holds `size`, so it rounds up: 5000 gives 1 (6144 bytes).
// Sizes above 3 GiB give 40.
uint8_t LzmaPropertyOfDictionary(uint32_t size) {
  uint8_t property = 0;
  while (property < 40 && LzmaDictionaryOfProperty(property) < size) ++property;
  return property;
}

LzmaDecoder::LzmaDecoder(std::unique_ptr<State> state, uint32_t dictionarySize)
    : state_(std::move(state)), dictionarySize_(dictionarySize) {}

// Defined here because destroying the unique_ptr needs State to be complete.
LzmaDecoder::~LzmaDecoder() = default;

Result<std::unique_ptr<LzmaDecoder>> LzmaDecoder::Create(LzmaForm form,
                                                         std::span<const uint8_t> properties,
                                                         uint64_t decodedSize) {
  if (properties.size() != LzmaPropertyBytes(form)) return Status::kInternal;
  const uint32_t dictionary = LzmaDictionaryOfProperty(properties.back());
  if (dictionary == 0) return Status::kBadPatch;
  lzma_options_lzma options{};
  lzma_vli filter = LZMA_FILTER_LZMA2;
  if (form == LzmaForm::kRaw) {
    // One byte packs (pb * 5 + lp) * 9 + lc: 93 gives lc 3, lp 0, pb 2.
    const uint32_t literal = properties[0];
    if (literal >= 9 * 5 * 5) return Status::kBadPatch;
    options.lc = literal % 9;
    options.lp = literal / 9 % 5;
    options.pb = literal / 45;
    // liblzma takes no lc + lp above 4, though the byte can encode more.
    if (options.lc + options.lp > 4) return Status::kBadPatch;
    options.ext_flags = 0;  // the stream must end at the decoded size, without an end marker
    lzma_set_ext_size(options, decodedSize);
    filter = LZMA_FILTER_LZMA1EXT;
  }
  // Checked before the decoder is set up, so a patch cannot make it allocate a larger dictionary.
  if (dictionary > kMaxLzmaDictionary) return Status::kUnsupported;
  options.dict_size = dictionary;
  const lzma_filter filters[] = {{filter, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  auto state = std::make_unique<State>();
  // An LZMA2 stream holds its first byte; only a raw one has it left out.
  state->firstFed = form != LzmaForm::kRaw;
  const lzma_ret ret = lzma_raw_decoder(&state->stream, filters);
  if (ret == LZMA_MEM_ERROR) return Status::kOutOfMemory;
  if (ret != LZMA_OK) return Status::kInternal;
  return std::unique_ptr<LzmaDecoder>(new LzmaDecoder(std::move(state), dictionary));
}

Status LzmaDecoder::Decode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& consumed,
                           size_t& produced, bool& finished) {
  lzma_stream& stream = state_->stream;
  consumed = produced = 0;
  finished = false;
  if (!state_->firstFed) {
    // Every LZMA stream begins with a 0 byte, which the payload leaves out.
    static constexpr uint8_t kFirst = 0;
    // This byte comes from outside `in`, so `consumed` does not count it. It yields no output: the
    // range decoder needs five bytes before the first symbol.
    stream.next_in = &kFirst;
    stream.avail_in = 1;
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream, LZMA_RUN);
    if (ret == LZMA_MEM_ERROR) return Status::kOutOfMemory;
    if (ret != LZMA_OK || stream.avail_in != 0) return Status::kBadPatch;
    state_->firstFed = true;
  }
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  const lzma_ret ret = lzma_code(&stream, LZMA_RUN);
  consumed = in.size() - stream.avail_in;
  produced = out.size() - stream.avail_out;
  finished = ret == LZMA_STREAM_END;
  if (ret == LZMA_OK || ret == LZMA_STREAM_END) return Status::kOk;
  // Not fatal to the stream: the caller sees kOk with nothing consumed or produced, and may go on
  // with more input or output room.
  if (ret == LZMA_BUF_ERROR) return Status::kOk;  // no progress possible with these buffers
  if (ret == LZMA_MEM_ERROR) return Status::kOutOfMemory;
  return Status::kBadPatch;
}

}  // namespace tilv2
