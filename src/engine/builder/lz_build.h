// Builds an lz recipe's stream (release side only): the new content cut into segments, each
// compressed by zstd with a window of the old content as its prefix, or by LZMA with the whole
// old content as its preset dictionary (docs/patch-format.md, "LZ frames"). Text and data that
// moved about or changed in many small places often come out smaller this way than as a delta.
#pragma once

#include <functional>
#include <vector>

#include "engine/common/byte_io.h"
#include "engine/common/result.h"
#include "engine/format/patch_format.h"

namespace tilv2 {

// A segment of the new content and the window of the old content its frame refers to.
struct LzSegment {
  Extent window;                   // in the old content
  uint64_t begin = 0, length = 0;  // in the new content
};

// How the new content is cut into segments and which window of the old content each refers to.
// kWholeOld, for an old content that fits one window (kMaxLzWindow): every segment's window is
// the whole old content, the new content cut into the fewest segments of at most
// kLzWholeSegment bytes, of equal size but the last, so that each frame's own window (its
// segment) stays within 2^kMaxWindowLog while its matches reach the whole old content.
// kSliding, and any layout for a larger old content: segments of kLzSegmentSize with a window
// of kLzSlidingWindow bytes that puts the segment's place in the old content (in proportion to
// the sizes) a quarter into it, so that content that moved about by up to a quarter of the
// window is within reach. Nearer windows make cheaper match offsets: on releases far apart the
// sliding windows can come out smaller (js-far: 808 KB against 842 KB whole).
enum class LzLayout : uint8_t { kWholeOld, kSliding };
inline constexpr uint64_t kLzWholeSegment = uint64_t(1) << kMaxWindowLog;
inline constexpr uint64_t kLzSlidingWindow = uint64_t(1) << kMaxWindowLog;
inline constexpr uint64_t kLzSegmentSize = kLzSlidingWindow / 2;
std::vector<LzSegment> LzSegments(uint64_t oldSize, uint64_t newSize,
                                  LzLayout layout = LzLayout::kWholeOld);
// The layouts that differ for an old content of `oldSize` bytes, the one to prefer first: both
// where the old content is larger than a sliding window but fits a whole one, else one.
std::vector<LzLayout> LzLayouts(uint64_t oldSize);

class BuildMeter;

// kZstd: zstd frames only (the quick look). kSmallest: for the whole-old layout also LZMA
// frames (segments of at most kMaxLzmaLzSegment, each against the whole old content), kept
// when they gain more than LZMA's slower decoding is worth (LzmaGainNeeded).
enum class LzCoding : uint8_t { kZstd, kSmallest };

// The LZMA frames' literal and position settings: text has no alignment to model.
inline constexpr uint32_t kLzmaLzLiteralContext = 2, kLzmaLzLiteralPosition = 0,
                          kLzmaLzPosition = 0;
constexpr uint8_t LzmaLzProperties() {
  return uint8_t((kLzmaLzPosition * 5 + kLzmaLzLiteralPosition) * 9 + kLzmaLzLiteralContext);
}

// The segments of the LZMA frames: the fewest of at most kMaxLzmaLzSegment bytes, of equal size
// but the last, each against the whole old content; none for an old content beyond
// kMaxLzWindow.
std::vector<LzSegment> LzmaSegments(uint64_t oldSize, uint64_t newSize);

// One LZMA frame (docs/patch-format.md, 1.9): its properties byte, then the raw LZMA stream
// of `segment` with `window` as its preset dictionary, without its first byte. kUnsupported
// when it comes out beyond LzFrameBound(segment.size()).
Result<Bytes> LzmaFrameAfterWindow(ByteView window, ByteView segment, BuildMeter* meter = nullptr);

// The whole stream; segments are compressed on up to `threads` threads, the output does not
// depend on their number. The meter counts the new bytes compressed; a stop request ends the
// work with kStopped. `meanwhile`, when given, runs on the calling thread once the zstd frames
// are coded (not when they fail), while the LZMA frames may still be coded: work of the
// caller's that needs none of the stream.
Result<Bytes> BuildLz(ByteView oldBytes, ByteView newBytes, int level, unsigned threads,
                      BuildMeter* meter = nullptr, LzLayout layout = LzLayout::kWholeOld,
                      LzCoding coding = LzCoding::kZstd,
                      const std::function<void()>& meanwhile = {});

}  // namespace tilv2
