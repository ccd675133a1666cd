// The streaming applier: malformed deltas are refused, windows are bounded, and a delta of
// hundreds of megabytes is applied with the decoders' memory bounded by the format's window.
#include "engine/rebuild/delta_apply.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

// Three streams laid out one after the other in one stored block; the diff is given as its
// bytes (coded as runs here) or, with `diffAsStored`, as the runs themselves.
struct StoredDelta {
  Bytes blob;
  StreamRef control, diff, extra;

  StoredDelta(const Bytes& controlBytes, const Bytes& diffBytes, const Bytes& extraBytes,
              bool diffAsStored = false)
      : records(controlBytes) {
    StreamRef* refs[3] = {&control, &diff, &extra};
    const Bytes runs = diffAsStored ? diffBytes : EncodeDiffRuns(diffBytes);
    const Bytes* parts[3] = {&controlBytes, &runs, &extraBytes};
    for (int i = 0; i < 3; ++i) {
      if (!parts[i]->empty()) refs[i]->extents.push_back({blob.size(), parts[i]->size()});
      blob.insert(blob.end(), parts[i]->begin(), parts[i]->end());
    }
  }

  // Applied twice: reading the old file itself, and with the old bytes read ahead of it on a
  // thread. Both must give the same output, or refuse alike.
  Status Apply(const Bytes& old, uint64_t newSize, Bytes& out,
               const AddSourceFilter* filter = nullptr) {
    const Status status = ApplyOnce(old, newSize, out, filter, false);
    Bytes readAhead;
    EXPECT_EQ(ApplyOnce(old, newSize, readAhead, filter, true), status);
    EXPECT_TRUE(readAhead == out) << "read ahead";
    return status;
  }

  Status ApplyOnce(const Bytes& old, uint64_t newSize, Bytes& out, const AddSourceFilter* filter,
                   bool readAhead) {
    MemoryReadFile oldFile(old), data(blob);
    const BlockRef block{Codec::kStored, blob.size(), blob.size(), 0};
    StreamReader controlReader(data, block, control), diffReader(data, block, diff),
        extraReader(data, block, extra);
    std::unique_ptr<OldReadAhead> ahead;
    if (readAhead) {
      ahead = OldReadAhead::Start(oldFile, records, newSize);
      EXPECT_TRUE(ahead);
    }
    BytesSink sink;
    const Status status = ApplyDelta(oldFile, controlReader, diffReader, extraReader, newSize, sink,
                                     {}, filter, ahead.get());
    out = sink.bytes;
    return status;
  }

  Bytes records;  // the control stream as it is stored: records only
};

Bytes Records(std::initializer_list<ControlRecord> records) {
  Bytes control;
  AppendControlRecords(control, std::vector<ControlRecord>(records));
  return control;
}

TEST(DeltaApply, FollowsTheControlRecords) {
  const Bytes old = testing::ToBytes("0123456789");
  // seek 2, add 3 ("234" + 1 each = "345"), copy "xy"; seek -5 back to 0, add 2 unchanged.
  StoredDelta delta(Records({{2, 3, 2}, {-5, 2, 0}}), Bytes{1, 1, 1, 0, 0}, testing::ToBytes("xy"));
  Bytes out;
  ASSERT_EQ(delta.Apply(old, 7, out), Status::kOk);
  EXPECT_EQ(std::string(out.begin(), out.end()), "345xy01");
}

TEST(DeltaApply, RefusesMalformedDeltas) {
  const Bytes old(100, 7);
  const struct {
    const char* what;
    Bytes control, diff, extra;
    uint64_t newSize;
  } kCases[] = {
      {"seek past the old end", Records({{101, 0, 1}}), {}, {1}, 1},
      {"seek before the old start", Records({{-1, 0, 1}}), {}, {1}, 1},
      {"add past the old end", Records({{90, 11, 0}}), Bytes(11), {}, 11},
      {"add past the new size", Records({{0, 5, 0}}), Bytes(5), {}, 4},
      {"copy past the new size", Records({{0, 0, 5}}), {}, Bytes(5), 4},
      {"diff stream too short", Records({{0, 5, 0}}), Bytes(4), {}, 5},
      {"extra stream too short", Records({{0, 0, 5}}), {}, Bytes(4), 5},
      {"diff bytes left over", Records({{0, 4, 0}}), Bytes(5), {}, 4},
      {"extra bytes left over", Records({{0, 0, 4}}), {}, Bytes(5), 4},
      {"output too short", Records({{0, 4, 0}}), Bytes(4), {}, 5},
      {"record cut in the middle", Bytes{0x01, 0x00, 0x84}, {}, {}, 0},
      {"varint too long", Bytes(11, 0xFF), {}, {}, 0},
      // Every record writes output, so a delta's work is bounded by its output.
      {"a record that writes nothing", Records({{3, 0, 0}, {0, 1, 0}}), Bytes(1), {}, 1},
  };
  for (const auto& testCase : kCases) {
    StoredDelta delta(testCase.control, testCase.diff, testCase.extra);
    Bytes out;
    EXPECT_EQ(delta.Apply(old, testCase.newSize, out), Status::kBadPatch) << testCase.what;
  }
}

TEST(DeltaApply, DiffRunsRebuildTheDiffExactly) {
  // The diff comes back byte for byte from its runs, whatever mix of zeros and other bytes it
  // holds and wherever a run crosses the reader's buffer.
  std::mt19937 random(7);
  Bytes mixed;
  while (mixed.size() < 200000) {
    const size_t zeros = random() % 3 == 0 ? 5000 + random() % 20000 : random() % 40;
    mixed.insert(mixed.end(), zeros, 0);
    for (size_t n = random() % 3000; n > 0; --n) mixed.push_back(uint8_t(random() | 1));
  }
  const struct {
    const char* what;
    Bytes diff;
    size_t runsAtMost;  // stored bytes
  } kCases[] = {
      {"one byte", Bytes{9}, 3},
      {"zeros only", Bytes(100000), 4},
      {"no zeros", Bytes(30000, 0xA5), 30004},
      {"short zero runs stay in place", Bytes{1, 0, 0, 0, 2}, 7},
      {"zeros, bytes, zeros",
       [] {
         Bytes diff(kDiffRunMinZeros + 3, 0);
         diff.push_back(5);
         diff.insert(diff.end(), kDiffRunMinZeros, 0);
         return diff;
       }(),
       9},
      {"a mix", mixed, mixed.size()},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.what);
    const Bytes runs = EncodeDiffRuns(testCase.diff);
    EXPECT_LE(runs.size(), testCase.runsAtMost);
    EXPECT_LE(runs.size(), MaxDiffRunsSize(testCase.diff.size()));
    // Added to an old file of zeros, the diff is the output.
    const Bytes old(testCase.diff.size(), 0);
    StoredDelta delta(Records({{0, testCase.diff.size(), 0}}), runs, {}, true);
    Bytes out;
    ASSERT_EQ(delta.Apply(old, testCase.diff.size(), out), Status::kOk);
    EXPECT_TRUE(out == testCase.diff);
    // Written in pieces (zeros given as a count where a piece is all zeros), the runs are the
    // same as written at once: the builder cuts a diff into pieces wherever it likes.
    for (const size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(65536)}) {
      Bytes pieces;
      DiffRunsWriter writer(pieces);
      for (size_t at = 0; at < testCase.diff.size(); at += piece) {
        const ByteView part =
            ByteView(testCase.diff).subspan(at, std::min(piece, testCase.diff.size() - at));
        if (std::all_of(part.begin(), part.end(), [](uint8_t b) { return b == 0; })) {
          writer.Zeros(part.size());
        } else {
          writer.Append(part);
        }
      }
      writer.Finish();
      EXPECT_TRUE(pieces == runs) << "pieces of " << piece;
    }
  }
}

TEST(DeltaApply, RefusesMalformedDiffRuns) {
  const Bytes old(100, 7);
  const struct {
    const char* what;
    Bytes runs;
  } kCases[] = {
      {"a run of nothing", Bytes{0, 0, 3, 0}},
      {"a run's bytes cut short", Bytes{0, 3, 1, 1}},
      {"a run cut in its varint", Bytes{0x80}},
      {"a run longer than the adds", Bytes{0, 4, 1, 1, 1, 1}},
      {"zeros longer than the adds", Bytes{4, 0}},
      {"bytes after the last run", Bytes{3, 0, 9}},
      {"too few runs", Bytes{2, 0}},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.what);
    StoredDelta delta(Records({{0, 3, 0}}), testCase.runs, {}, true);
    Bytes out;
    EXPECT_EQ(delta.Apply(old, 3, out), Status::kBadPatch);
  }
}

// A ReadFile that counts the reads that reach it.
class CountingReadFile final : public ReadFile {
 public:
  explicit CountingReadFile(ByteView data) : file_(data) {}
  uint64_t Size() const override { return file_.Size(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    ++reads;
    return file_.ReadAt(offset, out);
  }
  size_t reads = 0;

 private:
  MemoryReadFile file_;
};

class CountingSink final : public ByteSink {
 public:
  Status Write(std::span<const uint8_t> data) override {
    ++writes;
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Status::kOk;
  }
  Bytes bytes;
  size_t writes = 0;
};

// Applies the records the plain way, byte by byte, for comparison.
Bytes ApplyPlainly(const Bytes& old, const std::vector<ControlRecord>& records, const Bytes& diff,
                   const Bytes& extra) {
  Bytes out;
  uint64_t cursor = 0, diffAt = 0, extraAt = 0;
  for (const ControlRecord& record : records) {
    cursor = uint64_t(int64_t(cursor) + record.seek);
    for (uint64_t i = 0; i < record.addLength; ++i) {
      out.push_back(uint8_t(old[cursor++] + diff[diffAt++]));
    }
    for (uint64_t i = 0; i < record.copyLength; ++i) out.push_back(extra[extraAt++]);
  }
  return out;
}

struct RecordedDelta {
  std::vector<ControlRecord> records;
  Bytes diff, extra;
  Bytes Control() const {
    Bytes control;
    AppendControlRecords(control, records);
    return control;
  }
  void Add(const ControlRecord& record, uint32_t seed) {
    records.push_back(record);
    for (uint64_t i = 0; i < record.addLength; ++i) diff.push_back(uint8_t(seed + i % 3));
    for (uint64_t i = 0; i < record.copyLength; ++i) extra.push_back(uint8_t(seed * 7 + i));
  }
};

TEST(DeltaApply, ShortRecordsAllOverALargeOldFile) {
  // Records that jump about an old file of several megabytes, cross block boundaries and come
  // back to places read long before: the output must be what the records say, byte for byte.
  std::mt19937 random(12);
  Bytes old((6u << 20) + 12345);  // the last block is a short one
  for (uint8_t& byte : old) byte = uint8_t(random());
  RecordedDelta delta;
  uint64_t cursor = 0;
  for (int i = 0; i < 3000; ++i) {
    const uint64_t addLength = random() % 16 == 0 ? random() % 140000 : random() % 300;
    const uint64_t target = random() % (old.size() - addLength);
    delta.Add({int64_t(target) - int64_t(cursor), addLength, random() % 40}, uint32_t(i));
    cursor = target + addLength;
  }
  const Bytes expected = ApplyPlainly(old, delta.records, delta.diff, delta.extra);
  StoredDelta stored(delta.Control(), delta.diff, delta.extra);
  Bytes out;
  ASSERT_EQ(stored.Apply(old, expected.size(), out), Status::kOk);
  EXPECT_TRUE(out == expected);
}

TEST(DeltaApply, ATransformRewritesOldBytesWhereverTheyAreReadFrom) {
  // The filter adds the new position's low byte to each old byte. Records read the same old
  // bytes several times: each time the filter must see them as they are in the old file.
  struct AddNewPosition final : AddSourceFilter {
    Status Filter(uint64_t, uint64_t newPos, std::span<uint8_t> bytes) const override {
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(bytes[i] + newPos + i);
      return Status::kOk;
    }
  } filter;
  Bytes old(300000);
  for (size_t i = 0; i < old.size(); ++i) old[i] = uint8_t(i * 11 + (i >> 9));
  RecordedDelta delta;
  delta.Add({1000, 70000, 5}, 1);
  delta.Add({-70000, 70000, 0}, 2);  // the same old bytes again
  delta.Add({-30000, 100000, 9}, 3);
  Bytes expected;
  uint64_t cursor = 0, diffAt = 0, extraAt = 0;
  for (const ControlRecord& record : delta.records) {
    cursor = uint64_t(int64_t(cursor) + record.seek);
    for (uint64_t i = 0; i < record.addLength; ++i) {
      const uint64_t newPos = expected.size();
      expected.push_back(uint8_t(old[cursor++] + newPos + delta.diff[diffAt++]));
    }
    for (uint64_t i = 0; i < record.copyLength; ++i) expected.push_back(delta.extra[extraAt++]);
  }
  StoredDelta stored(delta.Control(), delta.diff, delta.extra);
  Bytes out;
  ASSERT_EQ(stored.Apply(old, expected.size(), out, &filter), Status::kOk);
  EXPECT_TRUE(out == expected);
}

// The thread reading ahead stops wherever it is when the delta goes first, and a failed read
// of the old file reaches the delta where its bytes would have.
TEST(DeltaApply, OldBytesReadAheadStopWithTheDeltaAndReportAFailedRead) {
  Bytes old(4u << 20);
  for (size_t i = 0; i < old.size(); ++i) old[i] = uint8_t(i * 5 + (i >> 12));
  RecordedDelta delta;
  for (int i = 0; i < 64; ++i) delta.Add({0, 65536, 1}, uint32_t(i));  // the whole file, forward
  const Bytes records = delta.Control();
  const uint64_t newSize = 64 * (65536 + 1);
  {
    // Left after one piece, with every chunk filled and the thread waiting for room.
    MemoryReadFile oldFile(old);
    std::unique_ptr<OldReadAhead> ahead = OldReadAhead::Start(oldFile, records, newSize);
    ASSERT_TRUE(ahead);
    Result<ByteView> first = ahead->Next(100);
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(first->empty());
    EXPECT_EQ(std::memcmp(first->data(), old.data(), first->size()), 0);
  }
  // The old file fails past its first MiB.
  class FailingPastOneMiB final : public ReadFile {
   public:
    explicit FailingPastOneMiB(ByteView data) : file_(data) {}
    uint64_t Size() const override { return file_.Size(); }
    Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
      return offset + out.size() > (1u << 20) ? Status::kIoError : file_.ReadAt(offset, out);
    }

   private:
    MemoryReadFile file_;
  } failing(old);
  std::unique_ptr<OldReadAhead> ahead = OldReadAhead::Start(failing, records, newSize);
  ASSERT_TRUE(ahead);
  Bytes forward;
  for (Result<ByteView> piece = ahead->Next(1u << 20); piece.ok(); piece = ahead->Next(1u << 20)) {
    forward.insert(forward.end(), piece->begin(), piece->end());
    ASSERT_LT(forward.size(), newSize);
  }
  EXPECT_EQ(ahead->Next(1).status(), Status::kIoError);
  EXPECT_GT(forward.size(), 0u);
  EXPECT_LT(forward.size(), size_t(1u << 20));
}

TEST(DeltaApply, ReadsAndWritesInBlocksWhateverTheRecordLengths) {
  // Twenty thousand short records walking forward: the old file, the patch data and the sink
  // each see a handful of large calls, not one or more per record.
  Bytes old(2u << 20);
  for (size_t i = 0; i < old.size(); ++i) old[i] = uint8_t(i * 13);
  RecordedDelta delta;
  constexpr int kRecords = 20000;
  for (int i = 0; i < kRecords; ++i) delta.Add({i % 2 ? -3 : 5, 48, 3}, uint32_t(i));
  const Bytes expected = ApplyPlainly(old, delta.records, delta.diff, delta.extra);
  StoredDelta stored(delta.Control(), delta.diff, delta.extra);
  CountingReadFile oldFile(old), data(stored.blob);
  const BlockRef block{Codec::kStored, stored.blob.size(), stored.blob.size(), 0};
  StreamReader control(data, block, stored.control), diff(data, block, stored.diff),
      extra(data, block, stored.extra);
  CountingSink sink;
  ASSERT_EQ(ApplyDelta(oldFile, control, diff, extra, expected.size(), sink, {}), Status::kOk);
  EXPECT_TRUE(sink.bytes == expected);
  // The walk covers about 1 MB of the old file: read ahead in runs that grow to 256 KiB, that
  // is a few reads.
  EXPECT_LE(oldFile.reads, 10u);
  EXPECT_LE(data.reads, size_t(kRecords / 100));
  EXPECT_LE(sink.writes, size_t(kRecords / 100));
}

Bytes Compress(ByteView data, int windowLog, bool pledgeSize) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  if (pledgeSize) ZSTD_CCtx_setPledgedSrcSize(context, data.size());
  Bytes out(ZSTD_compressBound(data.size()) + 64);
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  // Without a pledged size, feed first and end later, so zstd cannot learn the size and
  // keeps the window it was given.
  if (!pledgeSize) ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
  while (ZSTD_compressStream2(context, &output, &input, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(context);
  out.resize(output.pos);
  return out;
}

Status ReadAll(const Bytes& stored, uint64_t decodedSize, Bytes& out) {
  MemoryReadFile file(stored);
  const BlockRef block{Codec::kZstd, stored.size(), decodedSize, 0};
  out.assign(size_t(decodedSize), 0);
  StreamReader reader(file, block, {0, {{0, decodedSize}}});
  if (Status s = reader.Read(out); s != Status::kOk) return s;
  return reader.Finish();
}

TEST(StreamReader, ZstdBlocksMustHoldTheirDeclaredSizeWithinTheWindow) {
  const Bytes content = testing::TextBytes(200000, 9);
  const Bytes good = Compress(content, 20, true);
  Bytes out;
  ASSERT_EQ(ReadAll(good, content.size(), out), Status::kOk);
  EXPECT_EQ(out, content);

  // A frame that declares a window above 8 MiB is refused before anything is allocated.
  EXPECT_EQ(ReadAll(Compress(content, 27, false), content.size(), out), Status::kUnsupported);
  // Cut, or declaring more bytes than it holds: never read past. (What follows a stream's
  // last byte is not decoded at all; the patch's data hash covers every stored byte.)
  EXPECT_EQ(ReadAll(Bytes(good.begin(), good.end() - 3), content.size(), out), Status::kBadPatch);
  EXPECT_EQ(ReadAll(good, content.size() + 1, out), Status::kBadPatch);
  EXPECT_EQ(ReadAll(Bytes(good.begin(), good.begin() + 20), content.size(), out),
            Status::kBadPatch);
}

// The large synthetic delta: the new file is the old file's 1 MiB blocks in another order;
// every 4096th byte is changed (a diff byte of 1) and the last 16 bytes of each block come
// from the extra stream. Everything is computed from offsets: no file, no big buffer.
constexpr uint64_t kBlock = 1 << 20;
constexpr uint64_t kBlocks = 256;  // 256 MiB of new content
constexpr uint64_t kNewSize = kBlock * kBlocks;
constexpr uint64_t kFresh = 16;

inline uint8_t OldAt(uint64_t offset) { return uint8_t((offset * 2654435761u) >> 11); }
inline uint64_t OldBlockOf(uint64_t block) { return (block * 37) % kBlocks; }
inline uint8_t DiffAt(uint64_t offset) { return uint8_t(offset % 4096 == 0 ? 1 : 0); }
inline uint8_t ExtraAt(uint64_t offset) { return uint8_t(offset * 7 + 3); }
inline uint8_t ExpectedAt(uint64_t offset) {
  const uint64_t block = offset / kBlock, within = offset % kBlock;
  if (within >= kBlock - kFresh) return ExtraAt(block * kFresh + within - (kBlock - kFresh));
  return uint8_t(OldAt(OldBlockOf(block) * kBlock + within) +
                 DiffAt(block * (kBlock - kFresh) + within));
}

class GeneratedOld final : public ReadFile {
 public:
  uint64_t Size() const override { return kNewSize; }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset > kNewSize || out.size() > kNewSize - offset) return Status::kIoError;
    for (size_t i = 0; i < out.size(); ++i) out[i] = OldAt(offset + i);
    return Status::kOk;
  }
};

// Compares the output with what it must be, without storing it.
class ExpectedSink final : public ByteSink {
 public:
  Status Write(std::span<const uint8_t> data) override {
    for (uint8_t byte : data) mismatches += byte != ExpectedAt(position++);
    return Status::kOk;
  }
  uint64_t position = 0;
  uint64_t mismatches = 0;
};

// Compresses a generated stream chunk by chunk, as a builder would for a huge file.
template <class ByteAt>
Bytes CompressGenerated(uint64_t size, ByteAt byteAt) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, kMaxWindowLog);
  ZSTD_CCtx_setPledgedSrcSize(context, size);
  Bytes out, chunk(1 << 20), buffer(ZSTD_CStreamOutSize());
  for (uint64_t done = 0; done < size;) {
    const size_t take = size_t(std::min<uint64_t>(chunk.size(), size - done));
    for (size_t i = 0; i < take; ++i) chunk[i] = byteAt(done + i);
    done += take;
    ZSTD_inBuffer input{chunk.data(), take, 0};
    const ZSTD_EndDirective mode = done == size ? ZSTD_e_end : ZSTD_e_continue;
    size_t left = 0;
    do {
      ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
      left = ZSTD_compressStream2(context, &output, &input, mode);
      out.insert(out.end(), buffer.begin(), buffer.begin() + output.pos);
    } while (mode == ZSTD_e_end ? left != 0 : input.pos < input.size);
  }
  ZSTD_freeCCtx(context);
  return out;
}

TEST(DeltaApply, HundredsOfMegabytesWithBoundedDecoderMemory) {
  std::vector<ControlRecord> records;
  uint64_t cursor = 0;
  for (uint64_t block = 0; block < kBlocks; ++block) {
    const uint64_t start = OldBlockOf(block) * kBlock;
    records.push_back({int64_t(start) - int64_t(cursor), kBlock - kFresh, kFresh});
    cursor = start + kBlock - kFresh;
  }
  Bytes control;
  AppendControlRecords(control, records);
  const uint64_t diffBytes = kBlocks * (kBlock - kFresh), extraSize = kBlocks * kFresh;
  // The diff as one run of bytes as they are: its two varints, then the bytes.
  Bytes runHeader;
  ByteWriter(runHeader).WriteVarint(0);
  ByteWriter(runHeader).WriteVarint(diffBytes);
  const uint64_t diffSize = runHeader.size() + diffBytes;
  const Bytes diff = CompressGenerated(diffSize, [&](uint64_t offset) {
    return offset < runHeader.size() ? runHeader[size_t(offset)]
                                     : DiffAt(offset - runHeader.size());
  });
  const Bytes extra = CompressGenerated(extraSize, ExtraAt);

  Bytes blob = control;
  const BlockRef controlBlock{Codec::kStored, control.size(), control.size(), 0};
  const BlockRef diffBlock{Codec::kZstd, diff.size(), diffSize, blob.size()};
  blob.insert(blob.end(), diff.begin(), diff.end());
  const BlockRef extraBlock{Codec::kZstd, extra.size(), extraSize, blob.size()};
  blob.insert(blob.end(), extra.begin(), extra.end());

  GeneratedOld old;
  MemoryReadFile data(blob);
  MemoryMeter meter;
  StreamReader controlReader(data, controlBlock, {0, {{0, control.size()}}}, &meter),
      diffReader(data, diffBlock, {0, {{0, diffSize}}}, &meter),
      extraReader(data, extraBlock, {0, {{0, extraSize}}}, &meter);
  ExpectedSink sink;
  uint64_t reported = 0;
  ASSERT_EQ(ApplyDelta(old, controlReader, diffReader, extraReader, kNewSize, sink,
                       [&](uint64_t bytes) {
                         reported += bytes;
                         return true;
                       }),
            Status::kOk);
  EXPECT_EQ(sink.position, kNewSize);
  EXPECT_EQ(sink.mismatches, 0u);
  EXPECT_EQ(reported, kNewSize);
  // Two zstd decoders: each holds at most its 8 MiB window plus block buffers and its context.
  const size_t bound = 2 * ((size_t(1) << kMaxWindowLog) + (1u << 20));
  EXPECT_GT(meter.peak, size_t(1) << kMaxWindowLog);  // the meter does see the window
  EXPECT_LE(meter.peak, bound);
}

}  // namespace
}  // namespace tilv2
