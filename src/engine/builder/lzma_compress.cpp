// One-shot raw LZMA compression with pinned parameters (preset 9, extreme), in the payload
// form lzma_decode.h reads.
#include "engine/builder/lzma_compress.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/builder/build_meter.h"

namespace tilv2 {
namespace {

// Input fed per lzma_code call: a fraction of a second of work at preset 9, extreme.
constexpr size_t kFeedStep = 256 << 10;
// The output buffer a stepped encoding starts with; it doubles as the output needs.
constexpr size_t kFirstOutput = 1 << 20;

struct StreamEnd {
  void operator()(lzma_stream* stream) const { lzma_end(stream); }
};

// The filters over `data` into out from *written on, as lzma_raw_buffer_encode does it but in
// steps. `out` grows as the output needs it, up to `bound` bytes: the build runs several
// trials at once, and most code to a fraction of their input.
Status EncodeInSteps(const lzma_filter* filters, ByteView data, Bytes& out, size_t bound,
                     size_t* written, BuildMeter* meter, unsigned shareOf) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) return Status::kInternal;
  std::unique_ptr<lzma_stream, StreamEnd> owned(&stream);
  stream.next_out = out.data() + *written;
  stream.avail_out = out.size() - *written;
  size_t fed = 0;
  for (;;) {
    const size_t take = std::min(kFeedStep, data.size() - fed);
    stream.next_in = data.data() + fed;
    stream.avail_in = take;
    const bool last = fed + take == data.size();
    const lzma_ret ret = lzma_code(&stream, last ? LZMA_FINISH : LZMA_RUN);
    const size_t used = take - stream.avail_in;
    fed += used;
    meter->Advance(used / shareOf);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) return Status::kInternal;
    if (stream.avail_out == 0) {
      const size_t full = out.size();
      if (full >= bound) return Status::kInternal;
      out.resize(std::min(bound, 2 * full));
      stream.next_out = out.data() + full;
      stream.avail_out = out.size() - full;
    }
    if (StopRequested(meter)) return Status::kStopped;
  }
  *written = out.size() - stream.avail_out;
  return Status::kOk;
}

}  // namespace

namespace {

Result<Bytes> CompressLzmaAs(ByteView data, const LzmaOptions& options, LzmaForm form,
                             BuildMeter* meter, unsigned shareOf);

}  // namespace

Result<Bytes> CompressLzma(ByteView data, const LzmaOptions& options, BuildMeter* meter,
                           unsigned shareOf) {
  return CompressLzmaAs(data, options, LzmaFormFor(data.size()), meter, shareOf);
}

Result<Bytes> CompressLzma2Segments(ByteView data, const LzmaOptions& options, size_t segmentSize,
                                    unsigned threads, BuildMeter* meter) {
  if (segmentSize == 0 || threads == 0 || data.empty()) return Status::kBadArgument;
  const size_t count = (data.size() + segmentSize - 1) / segmentSize;
  std::vector<Result<Bytes>> coded(count, Status::kInternal);
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next++; i < count; i = next++) {
      const size_t at = i * segmentSize;
      coded[i] = CompressLzmaAs(data.subspan(at, std::min(segmentSize, data.size() - at)), options,
                                LzmaForm::kLzma2, meter, 1);
      if (coded[i].ok()) coded[i]->shrink_to_fit();  // the coder's room for the worst case
    }
  };
  std::vector<std::jthread> pool;  // joined also when a thread cannot be started
  for (unsigned t = 1; t < std::min<size_t>(threads, count); ++t) pool.emplace_back(work);
  work();
  for (std::jthread& thread : pool) thread.join();
  // Each segment is a dictionary byte, chunks, and the end marker (a zero control byte): the
  // first one's dictionary byte (its dictionary is the largest) and every segment's chunks,
  // the end marker only after the last.
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    if (!coded[i].ok()) return coded[i].status();
    const Bytes& segment = *coded[i];
    if (segment.size() < 3 || segment.back() != 0) return Status::kInternal;
    if (i == 0) out.push_back(segment.front());
    out.insert(out.end(), segment.begin() + 1, segment.end() - (i + 1 < count ? 1 : 0));
  }
  return out;
}

namespace {

Result<Bytes> CompressLzmaAs(ByteView data, const LzmaOptions& options, LzmaForm form,
                             BuildMeter* meter, unsigned shareOf) {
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
  lzma.ext_flags = 0;  // raw: no end marker, the block states its decoded size
  const lzma_filter filters[] = {
      {form == LzmaForm::kRaw ? LZMA_FILTER_LZMA1EXT : LZMA_FILTER_LZMA2, &lzma},
      {LZMA_VLI_UNKNOWN, nullptr}};
  // Raw LZMA has no uncompressed chunks: data it cannot compress grows by up to a few percent
  // (every literal costs its bits and a flag).
  const size_t bound = kMaxLzmaPropertyBytes + data.size() + data.size() / 8 + 4096;
  Bytes out(meter ? std::min(bound, kFirstOutput) : bound);
  // Both forms end their properties with the dictionary byte and put the stream right after
  // it. The encoder writes from there, except that a raw stream's first byte (always 0) lands
  // on the dictionary byte's place, which is then written over it.
  const size_t dictionaryAt = LzmaPropertyBytes(form) - 1;
  if (form == LzmaForm::kRaw) out[0] = uint8_t((lzma.pb * 5 + lzma.lp) * 9 + lzma.lc);
  size_t written = form == LzmaForm::kRaw ? dictionaryAt : dictionaryAt + 1;
  if (meter) {
    if (Status s = EncodeInSteps(filters, data, out, bound, &written, meter, std::max(shareOf, 1u));
        s != Status::kOk) {
      return s;
    }
  } else if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(),
                                    &written, out.size()) != LZMA_OK) {
    return Status::kInternal;
  }
  if (written <= dictionaryAt + 1 || (form == LzmaForm::kRaw && out[dictionaryAt] != 0)) {
    return Status::kInternal;
  }
  out[dictionaryAt] = dictionaryProperty;
  out.resize(written);
  return out;
}

}  // namespace

}  // namespace tilv2
