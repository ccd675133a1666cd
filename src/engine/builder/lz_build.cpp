// Segments compressed independently, so they can be compressed in parallel.
#include "engine/builder/lz_build.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to check the frame's window
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "engine/builder/build_meter.h"

namespace tilv2 {
namespace {

// Output taken per compression call, so that the call returns to the meter while zstd works;
// the frame is the same however its output is taken.
constexpr size_t kFlushStep = 256 << 10;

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

}  // namespace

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

Result<Bytes> BuildLz(ByteView oldBytes, ByteView newBytes, int level, unsigned threads,
                      BuildMeter* meter, LzLayout layout) {
  if (oldBytes.empty() || newBytes.empty()) return Status::kBadArgument;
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
  std::vector<std::thread> pool;
  for (size_t t = 1; t < workers; ++t) pool.emplace_back(work, t, workers);
  work(0, workers);
  for (std::thread& thread : pool) thread.join();

  Bytes stream;
  ByteWriter writer(stream);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].ok()) return frames[i].status();
    writer.WriteVarint(segments[i].window.offset);
    writer.WriteVarint(segments[i].window.length);
    writer.WriteVarint(segments[i].length);
    writer.WriteVarint(frames[i]->size());
    writer.WriteBytes(*frames[i]);
  }
  return stream;
}

}  // namespace tilv2
