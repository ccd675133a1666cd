// The delta builder: what it builds applies back to the new content exactly, stays small
// for small edits, and does not depend on the thread count.
#include "engine/builder/delta_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "engine/rebuild/delta_apply.h"
#include "engine/rebuild/x86_predictor.h"
#include "engine/rebuild/x86_transform.h"
#include "engine/testing/synthetic_pe.h"
#include "engine/testing/synthetic_x64.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::Edited;
using testing::RandomBytes;
using testing::TextBytes;

Bytes ApplyStreams(const Bytes& old, const DeltaStreams& streams, uint64_t newSize) {
  Bytes blob;
  StreamRef refs[3];
  const Bytes runs = JoinedDiffRuns(streams);
  const Bytes* parts[3] = {&streams.control, &runs, &streams.extra};
  for (int i = 0; i < 3; ++i) {
    if (!parts[i]->empty()) refs[i].extents.push_back({blob.size(), parts[i]->size()});
    blob.insert(blob.end(), parts[i]->begin(), parts[i]->end());
  }
  MemoryReadFile oldFile(old), data(blob);
  Result<X86Apply> x86 = X86Apply{};
  if (streams.transform != kTransformNone) {
    x86 = PrepareX86Apply(
        oldFile, streams.control, newSize,
        streams.transform == kTransformX64 ? CodeTransform::kX64 : CodeTransform::kX86);
    EXPECT_TRUE(x86.ok());
    if (!x86.ok()) return {};
    // The records follow the layout: drop it from the control stream.
    refs[0].extents[0].offset += x86->recordsOffset;
    refs[0].extents[0].length -= x86->recordsOffset;
  }
  const BlockRef block{Codec::kStored, blob.size(), blob.size(), 0};
  StreamReader control(data, block, refs[0]), diff(data, block, refs[1]),
      extra(data, block, refs[2]);
  BytesSink sink;
  EXPECT_EQ(ApplyDelta(oldFile, control, diff, extra, newSize, sink, {}, x86->predictor.get()),
            Status::kOk);
  return sink.bytes;
}

// The diff bytes themselves, decoded from the runs they are kept as.
Bytes DiffOf(const DeltaStreams& streams) {
  const Bytes runs = JoinedDiffRuns(streams);
  ByteReader reader(runs);
  Bytes diff;
  uint64_t zeros = 0, count = 0;
  ByteView bytes;
  while (reader.ReadVarint(zeros) && reader.ReadVarint(count) &&
         reader.ReadBytes(size_t(count), bytes)) {
    diff.insert(diff.end(), size_t(zeros), 0);
    diff.insert(diff.end(), bytes.begin(), bytes.end());
  }
  EXPECT_TRUE(reader.AtEnd());
  return diff;
}

size_t NonZero(const Bytes& bytes) {
  return size_t(std::count_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; }));
}

// How many equivalences the applier finds in an x86 delta's control stream.
size_t EquivalenceCount(const Bytes& old, const DeltaStreams& streams, uint64_t newSize) {
  MemoryReadFile oldFile(old);
  Result<X86Apply> x86 = PrepareX86Apply(oldFile, streams.control, newSize);
  if (!x86.ok()) return 0;
  Result<std::vector<Equivalence>> equivalences = EquivalencesOfControl(
      ByteView(streams.control).subspan(x86->recordsOffset), old.size(), newSize);
  EXPECT_TRUE(equivalences.ok());
  return equivalences.ok() ? equivalences->size() : 0;
}

// The suffix array's limit as the builder sets it, and 0: every old content then goes to the
// block index.
constexpr uint64_t kIndexLimits[] = {kSuffixArrayLimit, 0};

// `count` copies of a 48-byte record that differ only in a 2-byte counter: most windows of
// the block index fall into a few buckets.
Bytes RepeatedRecords(size_t count) {
  Bytes out;
  const Bytes record = TextBytes(48, 13);
  for (size_t i = 0; i < count; ++i) {
    out.insert(out.end(), record.begin(), record.end());
    out[out.size() - 2] = uint8_t(i);
    out[out.size() - 1] = uint8_t(i >> 8);
  }
  return out;
}

TEST(DeltaBuild, RoundTripsOverATableOfPairs) {
  const Bytes random = RandomBytes(70000, 1);
  const Bytes records = RepeatedRecords(3000);
  const Bytes text = TextBytes(120000, 2);
  Bytes moved = text;
  std::rotate(moved.begin(), moved.begin() + 50000, moved.end());
  // Several regions of the diff: adds cross a region's end; copies cross whole regions.
  const Bytes large = RandomBytes((5u << 20) / 2, 3);
  const struct {
    const char* what;
    Bytes old, next;
  } kPairs[] = {
      {"identical", random, random},
      {"empty old", {}, random},
      {"empty new", random, {}},
      {"random, edited", random, Edited(random, 3)},
      {"text, edited", text, Edited(text, 4, 60)},
      {"text, block moved", text, moved},
      {"new much longer", text,
       [&] {
         Bytes longer = text;
         longer.insert(longer.end(), random.begin(), random.end());
         longer.insert(longer.end(), text.begin(), text.end());
         return longer;
       }()},
      {"new much shorter", text, Bytes(text.begin() + 1000, text.begin() + 3000)},
      {"unrelated", random, RandomBytes(5000, 99)},
      {"one byte", Bytes{1}, Bytes{2}},
      {"zeros", Bytes(50000, 0), Bytes(60000, 0)},
      {"one record repeated", records, Edited(records, 12, 30)},
      {"several regions, edited", large, Edited(large, 5)},
      {"several regions, all new", {}, large},
  };
  for (const uint64_t limit : kIndexLimits) {
    for (const auto& pair : kPairs) {
      Result<DeltaStreams> streams =
          BuildDelta(pair.old, pair.next, DeltaOptions{2, kDeltaSegmentSize, false, limit});
      ASSERT_TRUE(streams.ok()) << pair.what << ", limit " << limit;
      EXPECT_EQ(streams->diffRegions.size(), DiffRegionCount(pair.next.size())) << pair.what;
      EXPECT_EQ(ApplyStreams(pair.old, *streams, pair.next.size()), pair.next)
          << pair.what << ", limit " << limit;
    }
  }
}

TEST(DeltaBuild, SmallEditsGiveFewNewBytes) {
  // Inserts at random offsets shift the rest by amounts that are rarely a multiple of the
  // block index's stride: its matches must still be found.
  const Bytes old = RandomBytes(200000, 5);
  const Bytes next = Edited(old, 6, 10);  // at most 10 * 64 inserted random bytes
  for (const uint64_t limit : kIndexLimits) {
    Result<DeltaStreams> streams =
        BuildDelta(old, next, DeltaOptions{1, kDeltaSegmentSize, false, limit});
    ASSERT_TRUE(streams.ok());
    EXPECT_LT(streams->extra.size(), 2000u) << "limit " << limit;
    EXPECT_LT(streams->control.size(), 400u) << "limit " << limit;
  }
}

TEST(DeltaBuild, InPlaceEditsStayAlignedAcrossSegments) {
  // Every segment after the first must start aligned with the same offset of the old file:
  // otherwise the stretch before its first match becomes new bytes.
  constexpr uint64_t kSegment = 16 * 1024;
  const Bytes old = RandomBytes(20 * kSegment, 11);
  Bytes next = old;
  for (uint64_t at = 1000; at < next.size(); at += 3 * kSegment + 77) next[at] ^= 0x5A;
  Result<DeltaStreams> streams = BuildDelta(old, next, 2, kSegment);
  ASSERT_TRUE(streams.ok());
  EXPECT_LT(streams->extra.size(), 64u);
  EXPECT_EQ(ApplyStreams(old, *streams, next.size()), next);
}

TEST(DeltaBuild, OutputDoesNotDependOnThreadCount) {
  // Many small segments, so threads really split the work.
  constexpr uint64_t kSegment = 16 * 1024;
  const Bytes old = TextBytes(20 * kSegment + 12345, 7);
  const Bytes next = Edited(old, 8, 200);
  Result<DeltaStreams> one = BuildDelta(old, next, 1, kSegment);
  Result<DeltaStreams> many = BuildDelta(old, next, 5, kSegment);
  ASSERT_TRUE(one.ok() && many.ok());
  EXPECT_EQ(one->control, many->control);
  EXPECT_EQ(one->diffRegions, many->diffRegions);
  EXPECT_EQ(one->extra, many->extra);
  EXPECT_EQ(ApplyStreams(old, *many, next.size()), next);
}

TEST(DeltaBuild, BlockIndexDoesNotDependOnThreadCount) {
  // Forty copies of one block, each edited a little: every window has tens of candidates,
  // more than a query looks at, spread over the index's work units, so threads fill each
  // bucket in a different order each run and only its sorting keeps the choice fixed (with
  // the windows' tags kept beside them, as for a large old content, and without).
  const Bytes block = TextBytes(64 * 1024, 31);
  Bytes old;
  for (uint32_t copy = 0; copy < 40; ++copy) {
    const Bytes edited = Edited(block, 100 + copy, 4);
    old.insert(old.end(), edited.begin(), edited.end());
  }
  const Bytes next = Edited(old, 32, 100);
  for (uint64_t taggedAbove : {kTaggedAbove, uint64_t(0)}) {
    DeltaOptions options{1, kDeltaSegmentSize, false, 0};
    options.blockIndex.taggedAbove = taggedAbove;
    Result<DeltaStreams> one = BuildDelta(old, next, options);
    options.threads = 7;
    Result<DeltaStreams> many = BuildDelta(old, next, options);
    ASSERT_TRUE(one.ok() && many.ok());
    EXPECT_EQ(one->control, many->control) << taggedAbove;
    EXPECT_EQ(one->diffRegions, many->diffRegions) << taggedAbove;
    EXPECT_EQ(one->extra, many->extra) << taggedAbove;
    EXPECT_LT(many->extra.size(), 100u * 64) << taggedAbove;
    EXPECT_EQ(ApplyStreams(old, *many, next.size()), next) << taggedAbove;
  }
}

TEST(DeltaBuild, BlockIndexWidensItsStrideToStayWithinItsSamples) {
  // The stride doubles until the old content's samples fit, whatever its size: 16 GiB takes
  // the same 2^28 samples as 2 GiB does.
  const struct {
    uint64_t oldSize, maxSamples, stride;
  } strides[] = {
      {1u << 20, kMaxBlockSamples, kBlockStride},
      {uint64_t(2) << 30, kMaxBlockSamples, 8},
      {(uint64_t(2) << 30) + kBlockStride, kMaxBlockSamples, 16},
      {uint64_t(9) << 29, kMaxBlockSamples, 32},
      {uint64_t(16) << 30, kMaxBlockSamples, 64},
      {1u << 20, 1u << 12, 256},
  };
  for (const auto& row : strides) {
    EXPECT_EQ(BlockStrideFor(row.oldSize, row.maxSamples), row.stride) << row.oldSize;
    EXPECT_LE(row.oldSize / BlockStrideFor(row.oldSize, row.maxSamples), row.maxSamples);
  }
  // Sampled at the wide stride, moved and edited text is still found: what the delta carries
  // as new bytes stays near the edits, and it rebuilds the new content.
  const Bytes old = TextBytes(1u << 20, 41);
  Bytes next = Edited(old, 43, 40);
  std::rotate(next.begin() + 100000, next.begin() + 300000, next.begin() + 700000);
  for (uint64_t taggedAbove : {kTaggedAbove, uint64_t(0)}) {
    for (unsigned threads : {1u, 5u}) {
      DeltaOptions options{threads, kDeltaSegmentSize, false, 0};
      options.blockIndex = {uint64_t(1) << 12, taggedAbove};
      Result<DeltaStreams> streams = BuildDelta(old, next, options);
      ASSERT_TRUE(streams.ok());
      EXPECT_LT(streams->extra.size(), 64u * 1024) << threads << " " << taggedAbove;
      EXPECT_LT(JoinedDiffRuns(*streams).size(), 64u * 1024) << threads << " " << taggedAbove;
      EXPECT_EQ(ApplyStreams(old, *streams, next.size()), next) << threads << " " << taggedAbove;
    }
  }
}

TEST(DeltaBuild, X86TransformMakesMovedReferencesFree) {
  // A function inserted in the middle moves half the code: every call across the insertion
  // point and every pointer to a moved function changes, yet none of that should cost bytes.
  const testing::SyntheticProgram program = testing::MakeProgram(21, 3000);
  const Bytes old = testing::LinkPeImage(program);
  const Bytes next = testing::LinkPeImage(testing::WithInsertedFunction(program, 1500, 22));
  Result<DeltaStreams> plain = BuildDelta(old, next, DeltaOptions{2, kDeltaSegmentSize, false});
  Result<DeltaStreams> x86 = BuildDelta(old, next, DeltaOptions{2, kDeltaSegmentSize, true});
  ASSERT_TRUE(plain.ok() && x86.ok());
  EXPECT_EQ(plain->transform, kTransformNone);
  ASSERT_EQ(x86->transform, kTransformX86);
  EXPECT_EQ(ApplyStreams(old, *x86, next.size()), next);
  EXPECT_GT(NonZero(DiffOf(*plain)), 2000u);
  EXPECT_LT(NonZero(DiffOf(*x86)), 40u);
  EXPECT_LT(x86->extra.size(), 400u);  // little more than the inserted function
}

TEST(DeltaBuild, X86DeltaStaysWithinTheEquivalencesTheApplierTakes) {
  const Bytes old = testing::LinkPeImage(testing::MakeProgram(31, 1000));
  const Bytes next = testing::WithScatteredCodePieces(old, 1200, 32);
  DeltaOptions options{2, kDeltaSegmentSize, true};
  Result<DeltaStreams> free = BuildDelta(old, next, options);
  ASSERT_TRUE(free.ok());
  ASSERT_EQ(free->transform, kTransformX86);
  const size_t unbounded = EquivalenceCount(old, *free, next.size());
  ASSERT_GT(unbounded, 600u) << "a short match for most pieces";
  // Within the bound: the delta as without one. Below it: short adds are dropped until the
  // delta fits, the transform kept. Below what any simplification reaches: no transform.
  const struct {
    size_t bound;
    uint8_t transform;
  } kCases[] = {{unbounded, kTransformX86}, {unbounded / 2, kTransformX86}, {1, kTransformNone}};
  for (const auto& c : kCases) {
    options.maxEquivalences = c.bound;
    Result<DeltaStreams> bounded = BuildDelta(old, next, options);
    ASSERT_TRUE(bounded.ok()) << c.bound;
    EXPECT_EQ(bounded->transform, c.transform) << c.bound;
    if (c.bound == unbounded) {
      EXPECT_EQ(bounded->control, free->control);
    }
    if (c.transform == kTransformX86) {
      EXPECT_LE(EquivalenceCount(old, *bounded, next.size()), c.bound);
    }
    EXPECT_EQ(ApplyStreams(old, *bounded, next.size()), next) << c.bound;
  }
}

TEST(DeltaBuild, X64TransformMakesMovedReferencesFreeInPe32PlusAndElfImages) {
  // As for 32-bit code, with RIP-relative loads and 64-bit pointers as well: an inserted
  // function moves half the code and, in the shared object, every relocation entry's addend,
  // in the static executable the pointers no table lists.
  const testing::SyntheticProgram program = testing::MakeProgram(25, 1200);
  const testing::SyntheticProgram inserted = testing::WithInsertedFunction(program, 600, 26);
  enum class Kind { kPe32Plus, kElfShared, kElfStatic };
  for (const Kind kind : {Kind::kPe32Plus, Kind::kElfShared, Kind::kElfStatic}) {
    const int elf = int(kind);
    const auto link = [kind](const testing::SyntheticProgram& p) {
      return kind == Kind::kPe32Plus ? testing::LinkPe32PlusImage(p)
             : kind == Kind::kElfShared
                 ? testing::LinkElf64Image(p)
                 : testing::LinkElf64Image(p, testing::ElfKind::kStaticExecutable);
    };
    const Bytes old = link(program), next = link(inserted);
    Result<DeltaStreams> plain = BuildDelta(old, next, DeltaOptions{2, kDeltaSegmentSize, false});
    Result<DeltaStreams> x64 = BuildDelta(old, next, DeltaOptions{2, kDeltaSegmentSize, true});
    ASSERT_TRUE(plain.ok() && x64.ok());
    EXPECT_EQ(plain->transform, kTransformNone);
    ASSERT_EQ(x64->transform, kTransformX64) << elf;
    EXPECT_EQ(ApplyStreams(old, *x64, next.size()), next) << elf;
    EXPECT_GT(NonZero(DiffOf(*plain)), 1200u) << elf;
    EXPECT_LT(NonZero(DiffOf(*x64)), 40u) << elf;
    EXPECT_LT(x64->extra.size(), 500u) << elf;  // little more than the inserted function
  }
  // Below what any simplification reaches, the x64 bound leaves the delta without a transform.
  DeltaOptions tight{2, kDeltaSegmentSize, true};
  tight.maxX64Equivalences = 1;
  const Bytes old = testing::LinkPe32PlusImage(program);
  const Bytes next = testing::LinkPe32PlusImage(inserted);
  Result<DeltaStreams> bounded = BuildDelta(old, next, tight);
  ASSERT_TRUE(bounded.ok());
  EXPECT_EQ(bounded->transform, kTransformNone);
  EXPECT_EQ(ApplyStreams(old, *bounded, next.size()), next);
  // A PE32 old image and a PE32+ new one: no transform covers the pair.
  Result<DeltaStreams> mixed =
      BuildDelta(testing::LinkPeImage(program), testing::LinkPe32PlusImage(inserted),
                 DeltaOptions{2, kDeltaSegmentSize, true});
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->transform, kTransformNone);
}

TEST(DeltaBuild, ADeltaTakesExtraBytesWhereASiblingDeltaDoes) {
  // The new content has a stretch of fresh bytes the far build lacks and the near build holds
  // with one byte in eight changed: alone, the near build's delta codes it as an add whose
  // diff is that build's own; beside the far build's delta it takes the stretch as extra bytes.
  const Bytes base = RandomBytes(200000, 40), fresh = RandomBytes(30000, 41);
  Bytes next = base;
  next.insert(next.begin() + 100000, fresh.begin(), fresh.end());
  Bytes near = next;
  for (size_t i = 100000; i < 130000; i += 8) near[i] ^= 0x3c;
  Result<DeltaStreams> far = BuildDelta(base, next, DeltaOptions{2, kDeltaSegmentSize, false});
  ASSERT_TRUE(far.ok());
  Result<std::vector<NewRange>> ranges = ExtraRanges(*far);
  ASSERT_TRUE(ranges.ok());
  uint64_t carried = 0;
  for (const NewRange& range : *ranges) carried += range.end - range.begin;
  EXPECT_EQ(carried, far->extra.size());
  ASSERT_FALSE(ranges->empty());
  EXPECT_LE(ranges->front().begin, 100000u);
  EXPECT_GE(ranges->back().end, 130000u);

  DeltaOptions options{2, kDeltaSegmentSize, false};
  Result<DeltaStreams> alone = BuildDelta(near, next, options);
  options.siblingExtra = *ranges;
  Result<DeltaStreams> beside = BuildDelta(near, next, options);
  ASSERT_TRUE(alone.ok() && beside.ok());
  EXPECT_EQ(ApplyStreams(near, *beside, next.size()), next);
  EXPECT_LT(alone->extra.size(), 1000u);
  EXPECT_GE(beside->extra.size(), 29000u);
  EXPECT_LT(NonZero(DiffOf(*beside)), NonZero(DiffOf(*alone)) / 10);

  // With the x86 transform: the records are cut in the transformed matching and the applier
  // predicts from the pieces as the builder did.
  const testing::SyntheticProgram program = testing::MakeProgram(23, 3000);
  const Bytes farImage = testing::LinkPeImage(program);
  const Bytes nextImage = testing::LinkPeImage(testing::WithInsertedFunction(program, 1500, 24));
  Bytes nearImage = nextImage;
  for (size_t i = nearImage.size() / 3; i < nearImage.size() / 2; i += 8) nearImage[i] ^= 0x3c;
  Result<DeltaStreams> farX86 =
      BuildDelta(farImage, nextImage, DeltaOptions{2, kDeltaSegmentSize, true});
  ASSERT_TRUE(farX86.ok());
  ASSERT_EQ(farX86->transform, kTransformX86);
  Result<std::vector<NewRange>> x86Ranges = ExtraRanges(*farX86);
  ASSERT_TRUE(x86Ranges.ok());
  std::vector<NewRange> wide = *x86Ranges;
  wide.push_back({nextImage.size() / 3, nextImage.size() / 2});
  std::sort(wide.begin(), wide.end(),
            [](const NewRange& a, const NewRange& b) { return a.begin < b.begin; });
  std::vector<NewRange> disjoint;
  for (const NewRange& range : wide) {
    if (!disjoint.empty() && range.begin <= disjoint.back().end) {
      disjoint.back().end = std::max(disjoint.back().end, range.end);
    } else {
      disjoint.push_back(range);
    }
  }
  DeltaOptions x86Options{2, kDeltaSegmentSize, true};
  x86Options.siblingExtra = disjoint;
  Result<DeltaStreams> nearX86 = BuildDelta(nearImage, nextImage, x86Options);
  ASSERT_TRUE(nearX86.ok());
  ASSERT_EQ(nearX86->transform, kTransformX86);
  EXPECT_EQ(ApplyStreams(nearImage, *nearX86, nextImage.size()), nextImage);
  EXPECT_GT(nearX86->extra.size(), nextImage.size() / 7);
}

TEST(DeltaBuild, X86DeltaDoesNotDependOnThreadCount) {
  constexpr uint64_t kSegment = 16 * 1024;
  const testing::SyntheticProgram program = testing::MakeProgram(23, 4000);
  const Bytes old = testing::LinkPeImage(program);
  const Bytes next = testing::LinkPeImage(testing::WithInsertedFunction(program, 100, 24));
  Result<DeltaStreams> one = BuildDelta(old, next, DeltaOptions{1, kSegment, true});
  Result<DeltaStreams> many = BuildDelta(old, next, DeltaOptions{5, kSegment, true});
  ASSERT_TRUE(one.ok() && many.ok());
  EXPECT_EQ(one->control, many->control);
  EXPECT_EQ(one->diffRegions, many->diffRegions);
  EXPECT_EQ(one->extra, many->extra);
  EXPECT_EQ(ApplyStreams(old, *many, next.size()), next);
}

TEST(PatchBuild, WholePatchIsTheSameForAnyThreadCount) {
  testing::TestTree old, next;
  testing::MakeDemoTrees(old, next);
  EXPECT_EQ(testing::BuildTestPatch(old, next, 1), testing::BuildTestPatch(old, next, 4));
}

}  // namespace
}  // namespace tilv2
