// Segments compressed independently, so they can be compressed in parallel.
#include "engine/builder/lz_build.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to check the frame's window
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/builder/build_meter.h"
#include "engine/builder/stream_codec.h"

namespace tilv2 {
namespace {

// Output taken per compression call, so that the call returns to the meter while zstd works;
// the frame is the same however its output is taken.
constexpr size_t kFlushStep = 256 << 10;

// Cuts the new content into segments, compresses each into its own zstd frame against a window of
// the old content, and writes the frames one after another. LzSegments plans the cut from the two
// sizes alone, BuildLz spreads the segments over threads, and CompressSegment makes one frame with
// a context of its own. Workers share only the inputs and a table of results with one slot per
// segment, and the stream is written from it in segment order after they are joined.
struct ContextFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// The compressor's window: the prefix and the segment, so that a match may reach the prefix's
// first byte from the segment's last. zstd writes the frame's own window as the segment's size
// (a single-segment frame) whenever it covers the segment, so the applier's bound holds.
int WindowLogFor(uint64_t reach) {
  int log = kMaxWindowLog;
  while ((uint64_t(1) << log) < reach) ++log;
  return log;
}

Result<Bytes> CompressSegment(ByteView window, ByteView segment, int level, BuildMeter* meter) {
  std::unique_ptr<ZSTD_CCtx, ContextFree> context(ZSTD_createCCtx());
  if (!context) return Status::kOutOfMemory;
  ZSTD_CCtx* cctx = context.get();
  const std::pair<ZSTD_cParameter, int> parameters[] = {
      {ZSTD_c_compressionLevel, level},
      {ZSTD_c_windowLog, WindowLogFor(window.size() + segment.size())},
      {ZSTD_c_checksumFlag, 0},                // the manifest's new hash proves the content
      {ZSTD_c_contentSizeFlag, 1},             // the applier checks the segment's size
      {ZSTD_c_enableLongDistanceMatching, 1},  // long repeats from the old content
  };
  for (const auto& [parameter, value] : parameters) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value))) return Status::kUnsupported;
  }
  if (ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, window.data(), window.size()))) {
    return Status::kInternal;
  }
  if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, segment.size()))) return Status::kInternal;
  Bytes frame(ZSTD_compressBound(segment.size()));
  ZSTD_inBuffer input{segment.data(), segment.size(), 0};
  size_t size = 0, remaining = 0;
  do {
    ZSTD_outBuffer output{frame.data(), std::min(frame.size(), size + kFlushStep), size};
    const size_t before = input.pos;
    remaining = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return Status::kInternal;
    size = output.pos;
    Advance(meter, input.pos - before);
    if (Status s = Poll(meter); s != Status::kOk) return s;
  } while (remaining != 0);
  ZSTD_frameHeader header;
  if (size > LzFrameBound(segment.size()) ||
      ZSTD_getFrameHeader(&header, frame.data(), size) != 0 ||
      header.windowSize > (uint64_t(1) << kMaxWindowLog)) {
    return Status::kInternal;
  }
  frame.resize(size);
  return frame;
}

struct StreamEnd {
  void operator()(lzma_stream* stream) const { lzma_end(stream); }
};

// Input fed per lzma_code call, so that the call returns to the meter while the encoder works.
constexpr size_t kLzmaFeedStep = 256 << 10;
// How often the build's thread sends progress while it waits for the LZMA frames.
constexpr std::chrono::milliseconds kProgressPeriod{100};

// The LZMA frames of segments against the whole old content, or nothing where one of them
// does not fit its bound (the zstd frames are then the stream).
Result<std::vector<Bytes>> LzmaFrames(ByteView oldBytes, ByteView newBytes,
                                      const std::vector<LzSegment>& segments, unsigned threads,
                                      BuildMeter* meter) {
  std::vector<Result<Bytes>> frames(segments.size(), Result<Bytes>(Status::kInternal));
  auto work = [&](size_t first, size_t step) {
    for (size_t i = first; i < frames.size(); i += step) {
      const LzSegment& segment = segments[i];
      frames[i] =
          StopRequested(meter)
              ? Result<Bytes>(Status::kStopped)
              : LzmaFrameAfterWindow(
                    oldBytes.subspan(size_t(segment.window.offset), size_t(segment.window.length)),
                    newBytes.subspan(size_t(segment.begin), size_t(segment.length)), meter);
    }
  };
  const size_t workers = std::max<size_t>(1, std::min<size_t>(threads, frames.size()));
  std::vector<std::jthread> pool;  // joined also when a thread cannot be started
  for (size_t t = 1; t < workers; ++t) pool.emplace_back(work, t, workers);
  work(0, workers);
  for (std::jthread& thread : pool) thread.join();
  std::vector<Bytes> out;
  for (Result<Bytes>& frame : frames) {
    if (!frame.ok()) return frame.status();
    out.push_back(std::move(*frame));
  }
  return out;
}

Bytes Stream(const std::vector<LzSegment>& segments, const std::vector<Bytes>& frames) {
  Bytes stream;
  ByteWriter writer(stream);
  for (size_t i = 0; i < frames.size(); ++i) {
    writer.WriteVarint(segments[i].window.offset);
    writer.WriteVarint(segments[i].window.length);
    writer.WriteVarint(segments[i].length);
    writer.WriteVarint(frames[i].size());
    writer.WriteBytes(frames[i]);
  }
  return stream;
}

}  // namespace

Result<Bytes> LzmaFrameAfterWindow(ByteView window, ByteView segment, BuildMeter* meter) {
  if (segment.empty()) return Status::kBadArgument;
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME)) return Status::kInternal;
  // The dictionary holds the window and the whole segment: every distance the decoder allows.
  options.dict_size = uint32_t(std::max<uint64_t>(window.size() + segment.size(), 4096));
  options.preset_dict = window.empty() ? nullptr : window.data();
  options.preset_dict_size = uint32_t(window.size());
  options.lc = kLzmaLzLiteralContext;
  options.lp = kLzmaLzLiteralPosition;
  options.pb = kLzmaLzPosition;
  options.nice_len = 273;
  // A deeper search than the preset's finds the long matches into the old content that a
  // release far apart is made of (ts-far: 99.2 KB against 99.7 KB).
  options.depth = 4000;
  options.ext_flags = 0;  // no end marker: the segment's length is known
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  const lzma_ret init = lzma_raw_encoder(&stream, filters);
  if (init == LZMA_MEM_ERROR) return Status::kOutOfMemory;
  if (init != LZMA_OK) return Status::kInternal;
  std::unique_ptr<lzma_stream, StreamEnd> owned(&stream);
  // The properties byte lands where the stream's first byte (always 0) was written.
  Bytes frame(LzFrameBound(segment.size()) + 16);
  stream.next_out = frame.data();
  stream.avail_out = frame.size();
  size_t fed = 0;
  for (;;) {
    const size_t take = std::min(kLzmaFeedStep, segment.size() - fed);
    stream.next_in = segment.data() + fed;
    stream.avail_in = take;
    const lzma_ret ret = lzma_code(&stream, fed + take == segment.size() ? LZMA_FINISH : LZMA_RUN);
    const size_t used = take - stream.avail_in;
    fed += used;
    Advance(meter, used);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) return Status::kInternal;
    if (stream.avail_out == 0) return Status::kUnsupported;  // beyond the frame's bound
    if (StopRequested(meter)) return Status::kStopped;
  }
  const size_t size = frame.size() - stream.avail_out;
  if (size < 2 || frame[0] != 0) return Status::kInternal;
  if (size > LzFrameBound(segment.size())) return Status::kUnsupported;
  frame[0] = LzmaLzProperties();
  frame.resize(size);
  return frame;
}

std::vector<LzSegment> LzmaSegments(uint64_t oldSize, uint64_t newSize) {
  if (oldSize > kMaxLzWindow) return {};
  std::vector<LzSegment> segments;
  const uint64_t count =
      std::max<uint64_t>(1, (newSize + kMaxLzmaLzSegment - 1) / kMaxLzmaLzSegment);
  const uint64_t length = (newSize + count - 1) / count;
  for (uint64_t begin = 0; begin < newSize || segments.empty(); begin += length) {
    segments.push_back({{0, oldSize}, begin, std::min(length, newSize - begin)});
  }
  return segments;
}

std::vector<LzLayout> LzLayouts(uint64_t oldSize) {
  if (oldSize > kLzSlidingWindow && oldSize <= kMaxLzWindow) {
    return {LzLayout::kWholeOld, LzLayout::kSliding};
  }
  return {oldSize <= kMaxLzWindow ? LzLayout::kWholeOld : LzLayout::kSliding};
}

std::vector<LzSegment> LzSegments(uint64_t oldSize, uint64_t newSize, LzLayout layout) {
  std::vector<LzSegment> segments;
  if (oldSize <= kMaxLzWindow && (layout == LzLayout::kWholeOld || oldSize <= kLzSlidingWindow)) {
    const uint64_t count = std::max<uint64_t>(1, (newSize + kLzWholeSegment - 1) / kLzWholeSegment);
    const uint64_t length = (newSize + count - 1) / count;
    for (uint64_t begin = 0; begin < newSize || segments.empty(); begin += length) {
      segments.push_back({{0, oldSize}, begin, std::min(length, newSize - begin)});
    }
    return segments;
  }
  for (uint64_t begin = 0; begin < newSize; begin += kLzSegmentSize) {
    LzSegment segment;
    segment.begin = begin;
    segment.length = std::min(kLzSegmentSize, newSize - begin);
    const uint64_t place = uint64_t((unsigned __int128)begin * oldSize / newSize);
    const uint64_t lead = kLzSlidingWindow / 4;
    segment.window.offset = place > lead ? std::min(place - lead, oldSize - kLzSlidingWindow) : 0;
    segment.window.length = kLzSlidingWindow;
    segments.push_back(segment);
  }
  return segments;
}

namespace {

Result<Bytes> ZstdStream(ByteView oldBytes, ByteView newBytes, int level, unsigned threads,
                         BuildMeter* meter, LzLayout layout) {
  const std::vector<LzSegment> segments = LzSegments(oldBytes.size(), newBytes.size(), layout);
  std::vector<Result<Bytes>> frames(segments.size(), Result<Bytes>(Status::kInternal));
  auto work = [&](size_t first, size_t step) {
    for (size_t i = first; i < frames.size(); i += step) {
      const LzSegment& segment = segments[i];
      if (StopRequested(meter)) {
        frames[i] = Status::kStopped;
        continue;
      }
      frames[i] = CompressSegment(
          oldBytes.subspan(size_t(segment.window.offset), size_t(segment.window.length)),
          newBytes.subspan(size_t(segment.begin), size_t(segment.length)), level, meter);
    }
  };
  const size_t workers = std::max<size_t>(1, std::min<size_t>(threads, frames.size()));
  std::vector<std::jthread> pool;  // joined also when a thread cannot be started
  for (size_t t = 1; t < workers; ++t) pool.emplace_back(work, t, workers);
  work(0, workers);
  for (std::jthread& thread : pool) thread.join();

  std::vector<Bytes> coded;
  for (Result<Bytes>& frame : frames) {
    if (!frame.ok()) return frame.status();
    coded.push_back(std::move(*frame));
  }
  return Stream(segments, coded);
}

}  // namespace

Result<Bytes> BuildLz(ByteView oldBytes, ByteView newBytes, int level, unsigned threads,
                      BuildMeter* meter, LzLayout layout, LzCoding coding,
                      const std::function<void()>& meanwhile) {
  if (oldBytes.empty() || newBytes.empty()) return Status::kBadArgument;
  // LZMA frames against the whole old content, whichever layout the zstd frames take (its
  // distances cost LZMA fewer bits than zstd's offsets), coded on threads of their own.
  const std::vector<LzSegment> lzmaSegments = coding == LzCoding::kSmallest
                                                  ? LzmaSegments(oldBytes.size(), newBytes.size())
                                                  : std::vector<LzSegment>();
  // At most two encoders at once: each holds a match finder of about ten times its dictionary.
  const unsigned lzmaThreads =
      lzmaSegments.empty()
          ? 0
          : unsigned(std::min<size_t>({lzmaSegments.size(), std::max(1u, threads / 2), 2}));
  Result<std::vector<Bytes>> lzmaFrames = Status::kUnsupported;
  std::mutex lock;
  std::condition_variable finished;
  bool lzmaDone = lzmaSegments.empty();
  std::jthread lzmaWork;  // joined also when the zstd coding below throws
  if (!lzmaSegments.empty()) {
    // Both codings count the new bytes they compress.
    if (meter) meter->SetStepUnits(2 * newBytes.size());
    lzmaWork = std::jthread([&] {
      Result<std::vector<Bytes>> frames =
          LzmaFrames(oldBytes, newBytes, lzmaSegments, lzmaThreads, meter);
      const std::lock_guard<std::mutex> guard(lock);
      lzmaFrames = std::move(frames);
      lzmaDone = true;
      finished.notify_all();
    });
    threads = std::max(1u, threads - lzmaThreads);
  }
  Result<Bytes> zstdStream = ZstdStream(oldBytes, newBytes, level, threads, meter, layout);
  if (zstdStream.ok() && meanwhile) meanwhile();
  {
    // The LZMA frames usually take longer: progress goes on being sent meanwhile (a stop
    // request ends them too).
    std::unique_lock<std::mutex> guard(lock);
    while (!finished.wait_for(guard, kProgressPeriod, [&] { return lzmaDone; })) {
      guard.unlock();
      (void)Poll(meter);
      guard.lock();
    }
  }
  if (lzmaWork.joinable()) lzmaWork.join();
  if (!zstdStream.ok()) return zstdStream.status();
  if (!lzmaFrames.ok()) {
    // A frame beyond its bound leaves the zstd frames; anything else fails the build.
    if (lzmaFrames.status() != Status::kUnsupported) return lzmaFrames.status();
    return zstdStream;
  }
  Bytes lzma = Stream(lzmaSegments, *lzmaFrames);
  // LZMA decodes several times slower than zstd: taken only where it gains enough.
  if (lzma.size() + LzmaGainNeeded(zstdStream->size(), newBytes.size()) < zstdStream->size()) {
    return lzma;
  }
  return zstdStream;
}

}  // namespace tilv2
