// Tries the candidate codecs for a stream and keeps the smallest result.
#include "engine/builder/stream_codec.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "engine/builder/build_meter.h"
#include "engine/builder/lzma_compress.h"
#include "engine/builder/zstd_compress.h"
#include "engine/format/lzma_decode.h"

namespace tilv2 {
namespace {

// Literal/position settings worth trying: the defaults (code, text), none (diff streams of
// mostly zeros and isolated bytes), 4-byte positions (diff streams of x86 fields), and two
// literal context bits without positions (control records and the diffs of executables).
constexpr LzmaOptions kLzmaSettings[] = {{kMaxLzmaDictionary, 3, 0, 2},
                                         {kMaxLzmaDictionary, 0, 0, 0},
                                         {kMaxLzmaDictionary, 0, 2, 2},
                                         {kMaxLzmaDictionary, 2, 0, 0}};

// How often the build's thread sends progress while the LZMA trials run.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

bool TriesLzma(uint64_t size, bool tryLzma) { return tryLzma && size <= kMaxLzmaTrialSize; }
bool TriesLzmaSegments(uint64_t size, bool tryLzma) {
  return tryLzma && size > kMaxLzmaTrialSize && size <= kMaxLzmaSegmentedSize;
}

}  // namespace

uint64_t MeteredUnits(uint64_t size, bool tryLzma) {
  return TriesLzma(size, tryLzma) || TriesLzmaSegments(size, tryLzma) ? 2 * size : size;
}

Result<CodedStream> EncodeSmallest(ByteView data, const StreamCodecOptions& options) {
  // Stored (the data itself) is the candidate to beat; it is copied only if it wins.
  CodedStream best;
  if (data.empty()) return best;
  std::vector<std::future<Result<Bytes>>> lzma;
  BuildMeter* meter = options.meter;
  if (TriesLzma(data.size(), options.tryLzma)) {
    // A fixed set of candidates, each computed independently: the order of completion
    // cannot change which one wins (ties go to the earlier one).
    for (LzmaOptions setting : kLzmaSettings) {
      setting.dictionarySize =
          std::min<uint32_t>(setting.dictionarySize, 1u << options.zstdWindowLog);
      lzma.push_back(std::async(
          options.threads > 1 ? std::launch::async : std::launch::deferred, [data, setting, meter] {
            return CompressLzma(data, setting, meter, unsigned(std::size(kLzmaSettings)));
          }));
    }
  }
  if (TriesLzmaSegments(data.size(), options.tryLzma)) {
    // Segments on every thread but one, which zstd has meanwhile.
    LzmaOptions setting = kLzmaSettings[0];
    setting.dictionarySize =
        std::min<uint32_t>(setting.dictionarySize, 1u << options.zstdWindowLog);
    const unsigned threads = std::max(1u, options.threads - (options.threads > 1 ? 1 : 0));
    lzma.push_back(std::async(options.threads > 1 ? std::launch::async : std::launch::deferred,
                              [data, setting, threads, meter] {
                                return CompressLzma2Segments(data, setting, kLzmaSegmentSize,
                                                             threads, meter);
                              }));
  }
  Result<Bytes> zstd =
      CompressZstd(data, {options.zstdLevel, options.zstdWindowLog, options.threads, meter});
  if (!zstd.ok()) return zstd.status();  // the trials' futures wait for them, and they stop
  // LZMA has to beat zstd by the gain its slower decoding costs; among its settings the
  // smallest wins.
  uint64_t limit = data.size();  // stored is the candidate to beat
  if (zstd->size() < limit) {
    best.codec = Codec::kZstd;
    best.stored = std::move(*zstd);
    limit = best.stored.size();
    limit -= std::min(LzmaGainNeeded(limit, data.size()), limit);
  }
  for (std::future<Result<Bytes>>& candidate : lzma) {
    // Progress goes on while the trials run; a stop request ends them too.
    while (meter && candidate.wait_for(kPollInterval) == std::future_status::timeout) {
      meter->Poll();
    }
    Result<Bytes> coded = candidate.get();
    if (!coded.ok()) return coded.status();
    if (coded->size() < limit) {
      best.codec = LzmaFormFor(data.size()) == LzmaForm::kRaw ? Codec::kLzma : Codec::kLzma2;
      best.stored = std::move(*coded);
      limit = best.stored.size();
    }
  }
  if (best.codec == Codec::kStored) best.stored.assign(data.begin(), data.end());
  return best;
}

}  // namespace tilv2
