// lz recipes: frames against windows of the old content rebuild the new content, one window
// or many, and every malformed header or frame is refused.
#include "engine/rebuild/lz_apply.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <thread>

#include "engine/apply/content_hash.h"
#include "engine/builder/build_meter.h"
#include "engine/builder/lz_build.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::Edited;
using testing::RandomBytes;
using testing::TextBytes;

// An old file whose layer cannot map it: every window is read in (windows of at most 8 MiB are
// read in anyway).
class UnmappedReadFile final : public ReadFile {
 public:
  explicit UnmappedReadFile(const Bytes& bytes) : file_(bytes) {}
  uint64_t Size() const override { return file_.Size(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    return file_.ReadAt(offset, out);
  }

 private:
  MemoryReadFile file_;
};

enum class Source { kMapped, kReadIn };

// `writeBehind`: into a sink that writes on a thread and borrows what it is lent, as a native
// apply's; the hash must then be that of the bytes the file got.
Status Apply(const Bytes& old, const Bytes& stream, uint64_t newSize, Bytes& out,
             bool writeBehind = false, Source source = Source::kMapped,
             MemoryMeter* meter = nullptr) {
  MemoryReadFile mappedFile(old), data(stream);
  UnmappedReadFile readInFile(old);
  ReadFile& oldFile = source == Source::kMapped ? static_cast<ReadFile&>(mappedFile) : readInFile;
  const BlockRef block{Codec::kStored, stream.size(), stream.size(), 0};
  StreamRef ref;
  if (!stream.empty()) ref.extents.push_back({0, stream.size()});
  StreamReader frames(data, block, ref);
  if (writeBehind) {
    testing::BytesWriteFile file;
    WriteBehindSink sink(file);
    const Status status = ApplyLz(oldFile, frames, newSize, sink, {});
    Result<ContentDigest> hash = sink.Finish();  // the file holds everything from here
    out = file.bytes;
    if (!hash.ok() || *hash != ContentHash::Of(out)) ADD_FAILURE() << "the hash is not the file's";
    return status;
  }
  BytesSink sink;
  const Status status = ApplyLz(oldFile, frames, newSize, sink, {}, meter);
  out = sink.bytes;
  return status;
}

Bytes Header(std::initializer_list<uint64_t> fields) {
  Bytes bytes;
  ByteWriter writer(bytes);
  for (uint64_t field : fields) writer.WriteVarint(field);
  return bytes;
}

Bytes Frame(const Bytes& prefix, const Bytes& content, int windowLog) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size());
  Bytes frame(ZSTD_compressBound(content.size()));
  frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size()));
  ZSTD_freeCCtx(cctx);
  return frame;
}

// The first byte of each segment's frame: zstd's magic or an LZMA frame's properties.
std::vector<uint8_t> FrameKinds(const Bytes& stream) {
  std::vector<uint8_t> kinds;
  size_t at = 0;
  auto varint = [&] {
    uint64_t value = 0;
    for (int shift = 0; at < stream.size(); shift += 7) {
      const uint8_t byte = stream[at++];
      value |= uint64_t(byte & 0x7f) << shift;
      if (!(byte & 0x80)) break;
    }
    return value;
  };
  while (at < stream.size()) {
    for (int field = 0; field < 3; ++field) varint();
    const uint64_t frameSize = varint();
    if (at < stream.size()) kinds.push_back(stream[at]);
    at += size_t(frameSize);
  }
  return kinds;
}

constexpr uint8_t kZstdFrame = 0x28;

TEST(LzApply, RebuildsTheNewContentFromOneWindowOrMany) {
  struct Case {
    const char* name;
    size_t oldSize;
    LzLayout layout;
    size_t segments;
    LzCoding coding = LzCoding::kZstd;
    size_t freshText = 0;  // new text at the end, which LZMA codes well enough to be taken
  } kCases[] = {
      {"LZMA frames against the whole old content", 300000, LzLayout::kWholeOld, 1,
       LzCoding::kSmallest},
      {"LZMA frames whichever layout the zstd frames take", size_t(kLzWholeSegment) + 4096,
       LzLayout::kSliding, 1, LzCoding::kSmallest, 200000},
      {"the old content fits one window", 300000, LzLayout::kWholeOld, 1},
      {"the whole old content for segments of equal size", size_t(kLzWholeSegment) + (3u << 20),
       LzLayout::kWholeOld, 2},
      {"windows slide along the same old content", size_t(kLzWholeSegment) + (3u << 20),
       LzLayout::kSliding, 3},
      {"windows slide along an old content larger than one", size_t(kMaxLzWindow) + (3u << 20),
       LzLayout::kWholeOld, 9},
  };
  for (const Case& test : kCases) {
    const Bytes old = TextBytes(test.oldSize, 1);
    Bytes next = Edited(old, 2, 400);
    const Bytes fresh = TextBytes(test.freshText, 9);
    next.insert(next.end(), fresh.begin(), fresh.end());
    const bool lzma = test.coding == LzCoding::kSmallest;
    EXPECT_EQ(lzma ? LzmaSegments(old.size(), next.size()).size()
                   : LzSegments(old.size(), next.size(), test.layout).size(),
              test.segments)
        << test.name;
    Result<Bytes> stream = BuildLz(old, next, 1, 2, nullptr, test.layout, test.coding);
    ASSERT_TRUE(stream.ok()) << test.name;
    // Text against the old content: LZMA gains more than it needs to be taken.
    EXPECT_EQ(FrameKinds(*stream),
              std::vector<uint8_t>(test.segments, lzma ? LzmaLzProperties() : kZstdFrame))
        << test.name;
    EXPECT_LT(stream->size(), next.size() / 20) << test.name;  // the old content is used
    for (const Source source : {Source::kMapped, Source::kReadIn}) {
      for (const bool writeBehind : {false, true}) {
        Bytes out;
        EXPECT_EQ(Apply(old, *stream, next.size(), out, writeBehind, source), Status::kOk)
            << test.name;
        EXPECT_TRUE(out == next) << test.name << (writeBehind ? ", hashed behind" : "")
                                 << (source == Source::kReadIn ? ", read in" : "");
      }
    }
  }
}

// Both layouts are tried only where they differ: an old content larger than a sliding window
// that fits a whole one.
TEST(LzBuild, TheLayoutsThatDiffer) {
  using Layouts = std::vector<LzLayout>;
  const Layouts whole{LzLayout::kWholeOld}, sliding{LzLayout::kSliding},
      both{LzLayout::kWholeOld, LzLayout::kSliding};
  const struct {
    uint64_t oldSize;
    Layouts expected;
  } kCases[] = {
      {1, whole},           {kLzSlidingWindow, whole},   {kLzSlidingWindow + 1, both},
      {kMaxLzWindow, both}, {kMaxLzWindow + 1, sliding},
  };
  for (const auto& test : kCases) EXPECT_EQ(LzLayouts(test.oldSize), test.expected) << test.oldSize;
}

// LZMA frames: the fewest segments of at most kMaxLzmaLzSegment, of equal size but the last,
// each against the whole old content; none for an old content beyond one window.
TEST(LzBuild, LzmaSegmentsCoverTheNewContent) {
  const struct {
    uint64_t oldSize, newSize;
    std::vector<uint64_t> lengths;
  } kCases[] = {
      {1, 1, {1}},
      {kMaxLzWindow, kMaxLzmaLzSegment, {kMaxLzmaLzSegment}},
      {1000, kMaxLzmaLzSegment + 1, {kMaxLzmaLzSegment / 2 + 1, kMaxLzmaLzSegment / 2}},
      {kMaxLzWindow + 1, 1000, {}},
  };
  for (const auto& test : kCases) {
    std::vector<uint64_t> lengths;
    uint64_t next = 0;
    for (const LzSegment& segment : LzmaSegments(test.oldSize, test.newSize)) {
      EXPECT_EQ(segment.begin, next);
      EXPECT_EQ(segment.window.offset, 0u);
      EXPECT_EQ(segment.window.length, test.oldSize);
      lengths.push_back(segment.length);
      next += segment.length;
    }
    EXPECT_EQ(lengths, test.lengths) << test.oldSize << " -> " << test.newSize;
  }
}

// The caller's work beside the LZMA frames runs once, on the calling thread, once the zstd
// frames are coded, and leaves the stream as it is; after a stop request it does not run.
TEST(LzBuild, WorkMeanwhileRunsOnceBesideTheFrames) {
  const Bytes old = TextBytes(1u << 20, 21);
  const Bytes next = Edited(old, 22, 100);
  Result<Bytes> plain = BuildLz(old, next, 1, 2, nullptr, LzLayout::kWholeOld, LzCoding::kSmallest);
  ASSERT_TRUE(plain.ok());
  for (const bool stop : {false, true}) {
    const std::atomic<bool> stopped{stop};
    const BuildProgress progress = [](std::string_view, uint64_t, uint64_t) {};
    BuildMeter meter(progress, &stopped);
    int runs = 0;
    std::thread::id ranOn;
    Result<Bytes> stream =
        BuildLz(old, next, 1, 2, &meter, LzLayout::kWholeOld, LzCoding::kSmallest, [&] {
          ++runs;
          ranOn = std::this_thread::get_id();
        });
    if (stop) {
      EXPECT_EQ(stream.status(), Status::kStopped);
      EXPECT_EQ(runs, 0);
      continue;
    }
    ASSERT_TRUE(stream.ok());
    EXPECT_TRUE(*stream == *plain);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  }
}

// Matches from the new content's start back to the old content's start, further than a frame's
// own window (2^kMaxWindowLog): the old content is random, so only such matches make the
// stream small.
TEST(LzApply, MatchesReachTheWholeOldContent) {
  const Bytes old = RandomBytes(size_t(kLzWholeSegment) + (4u << 20), 6);
  Bytes next(old.begin(), old.begin() + (2u << 20));
  const Bytes fresh = TextBytes(100000, 7);  // where LZMA gains enough over zstd
  next.insert(next.end(), fresh.begin(), fresh.end());
  for (const LzCoding coding : {LzCoding::kZstd, LzCoding::kSmallest}) {
    const char* kind = coding == LzCoding::kZstd ? "zstd" : "LZMA";
    Result<Bytes> stream = BuildLz(old, next, 1, 2, nullptr, LzLayout::kWholeOld, coding);
    ASSERT_TRUE(stream.ok());
    EXPECT_LT(stream->size(), fresh.size() + next.size() / 20) << kind;
    EXPECT_EQ(FrameKinds(*stream).at(0) == kZstdFrame, coding == LzCoding::kZstd) << kind;
    for (const Source source : {Source::kMapped, Source::kReadIn}) {
      Bytes out;
      MemoryMeter meter;
      EXPECT_EQ(Apply(old, *stream, next.size(), out, false, source, &meter), Status::kOk) << kind;
      EXPECT_TRUE(out == next) << kind << (source == Source::kReadIn ? ", read in" : ", mapped");
      // zstd's window and an LZMA frame's output hold the segment, not the 12 MiB window it
      // refers to (an LZMA frame makes no zstd context).
      EXPECT_GE(meter.peak, next.size()) << kind;  // the meter does see the segment
      EXPECT_LE(meter.peak, next.size() + (1u << 20)) << kind;
    }
  }
}

// Segments may take either kind of frame, in any order; the zstd context and an LZMA frame's
// output are never held at once.
TEST(LzApply, ZstdAndLzmaFramesInOneStream) {
  const Bytes old = TextBytes(3u << 20, 11);
  const Bytes next = Edited(old, 12, 100);
  const size_t half = size_t(kMinLzSegment) + 12345;
  const Bytes front(next.begin(), next.begin() + ptrdiff_t(half));
  const Bytes back(next.begin() + ptrdiff_t(half), next.end());
  auto segment = [&](const Bytes& content, bool lzma) {
    const Bytes frame = lzma ? *LzmaFrameAfterWindow(old, content) : Frame(old, content, 22);
    Bytes bytes = Header({0, old.size(), content.size(), frame.size()});
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
  };
  for (const bool lzmaFirst : {false, true}) {
    Bytes stream = segment(front, lzmaFirst);
    const Bytes second = segment(back, !lzmaFirst);
    stream.insert(stream.end(), second.begin(), second.end());
    for (const Source source : {Source::kMapped, Source::kReadIn}) {
      Bytes out;
      MemoryMeter meter;
      EXPECT_EQ(Apply(old, stream, next.size(), out, false, source, &meter), Status::kOk);
      EXPECT_TRUE(out == next) << (lzmaFirst ? "LZMA first" : "zstd first");
      // The larger of zstd's window with its context and the LZMA segment (at most the second
      // segment's size each), not both.
      EXPECT_LT(meter.peak, back.size() + (512u << 10))
          << (lzmaFirst ? "LZMA first" : "zstd first");
    }
  }
}

TEST(LzApply, RefusesMalformedSegments) {
  const Bytes old = TextBytes(200000, 3);
  const Bytes next = Edited(old, 4, 50);
  const Bytes frame = Frame(old, next, kMaxWindowLog);
  auto with = [](Bytes header, const Bytes& tail) {
    header.insert(header.end(), tail.begin(), tail.end());
    return header;
  };
  const uint64_t n = next.size(), f = frame.size();
  Bytes flipped = frame;
  flipped[flipped.size() / 2] ^= 0x55;
  Bytes longer = frame;
  longer.push_back(0);
  Result<Bytes> lzmaFrame = LzmaFrameAfterWindow(old, next);
  ASSERT_TRUE(lzmaFrame.ok());
  const Bytes& lzma = *lzmaFrame;
  const uint64_t l = lzma.size();
  Bytes lzmaFlipped = lzma, lzmaLonger = lzma, badProperties = lzma;
  lzmaFlipped[lzma.size() / 2] ^= 0x55;
  lzmaLonger.push_back(0);
  badProperties[0] = 9 * 4 + 1;  // lc 1 with lp 4
  const struct {
    const char* name;
    Bytes stream;
    uint64_t newSize;
    Status expected;
  } kCases[] = {
      {"sound", with(Header({0, old.size(), n, f}), frame), n, Status::kOk},
      {"window past the old content", with(Header({1, old.size(), n, f}), frame), n,
       Status::kBadPatch},
      {"window longer than the old content", with(Header({0, old.size() + 1, n, f}), frame), n,
       Status::kBadPatch},
      {"segment longer than the content", with(Header({0, old.size(), n + 1, f}), frame), n,
       Status::kBadPatch},
      {"short segment before the last", with(Header({0, old.size(), n - 1, f}), frame), n,
       Status::kBadPatch},
      {"frame size beyond the stream", with(Header({0, old.size(), n, f + 1}), frame), n,
       Status::kBadPatch},
      {"frame shorter than its size says", with(Header({0, old.size(), n, f + 1}), longer), n,
       Status::kBadPatch},
      {"frame cut short", with(Header({0, old.size(), n, f - 1}), frame), n, Status::kBadPatch},
      {"frame decoding to the wrong size", with(Header({0, old.size(), n, f}), frame), n + 5,
       Status::kBadPatch},
      {"damaged frame", with(Header({0, old.size(), n, f}), flipped), n, Status::kBadPatch},
      {"header cut short", Header({0, old.size()}), n, Status::kBadPatch},
      {"bytes after the last segment", with(Header({0, old.size(), n, f}), longer), n,
       Status::kBadPatch},
      {"LZMA: sound", with(Header({0, old.size(), n, l}), lzma), n, Status::kOk},
      {"LZMA: a distance past its window", with(Header({1, old.size() - 1, n, l}), lzma), n,
       Status::kBadPatch},
      {"LZMA: damaged", with(Header({0, old.size(), n, l}), lzmaFlipped), n, Status::kBadPatch},
      {"LZMA: cut short", with(Header({0, old.size(), n, l - 1}), lzma), n, Status::kBadPatch},
      {"LZMA: shorter than its size says", with(Header({0, old.size(), n, l + 1}), lzmaLonger), n,
       Status::kBadPatch},
      {"LZMA: decoding to the wrong size", with(Header({0, old.size(), n, l}), lzma), n + 5,
       Status::kBadPatch},
      {"LZMA: invalid properties", with(Header({0, old.size(), n, l}), badProperties), n,
       Status::kBadPatch},
      {"LZMA: a segment beyond its bound",
       with(Header({0, old.size(), kMaxLzmaLzSegment + 1, l}), lzma), kMaxLzmaLzSegment + 1,
       Status::kBadPatch},
  };
  for (const auto& test : kCases) {
    Bytes out;
    EXPECT_EQ(Apply(old, test.stream, test.newSize, out), test.expected) << test.name;
    if (test.expected == Status::kOk) {
      EXPECT_TRUE(out == next) << test.name;
    }
  }
  // A window one byte larger than the format allows, inside an old content that holds it.
  const Bytes large(size_t(kMaxLzWindow) + 1, 0);
  const Bytes fromLarge = Frame(large, next, kMaxWindowLog + 3);
  const Bytes tooWide = with(Header({0, kMaxLzWindow + 1, n, fromLarge.size()}), fromLarge);
  for (const Source source : {Source::kMapped, Source::kReadIn}) {
    Bytes out;
    EXPECT_EQ(Apply(large, tooWide, n, out, false, source), Status::kBadPatch);
  }
  // A frame whose window is larger than the applier's bound.
  const Bytes big = TextBytes(size_t(kMaxLzWindow) * 2 + 1000, 5);
  const Bytes wide = Frame({}, big, kMaxWindowLog + 1);
  Bytes out;
  EXPECT_EQ(Apply(old, with(Header({0, 0, big.size(), wide.size()}), wide), big.size(), out),
            Status::kUnsupported);
}

}  // namespace
}  // namespace tilv2
