// The container: the reader mirrors the writer, and every named field, when corrupted, is
// caught by the reader.
#include "engine/format/patch_format.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/builder/zstd_compress.h"
#include "engine/common/crc32.h"
#include "engine/format/stream_reader.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::BytesWriteFile;
using testing::ToBytes;

// The size is taken as given and not derived from the text, so Content(11, "old-a") pairs a size
// of 11 with the hash of five bytes. That is enough here because these contents are only compared
// by size and hash; no test reads a file with them.
ContentId Content(uint64_t size, std::string_view text) {
  return {size, ContentHash::Of(ToBytes(text))};
}

// Takes a copy, so the caller keeps the full content. The tail past the kept bytes is cleared
// because ReaderMirrorsWriter compares whole manifests, and what the reader returns for a short
// hash has to equal this form.
ContentId Short(ContentId content) {
  content.shortHash = true;
  std::fill(content.hash.begin() + kShortHashBytes, content.hash.end(), 0);
  return content;
}

StreamRef Stream(uint32_t block, std::vector<Extent> extents) {
  return {block, std::move(extents)};
}

// One entry of every operation and a file with one recipe of every method; blocks of
// stored bytes.
struct Sample {
  // The blocks listed in the manifest must add up to the size of blockArea: 40 + 12 = 52 bytes.
  Manifest manifest;
  Bytes blockArea;
};

// The tests reach into this sample by index, so the order matters: entries[1] is the executable,
// entries[2] config.txt, entries[3] the deleted file, and the recipes of the executable are copy,
// two deltas, whole and lz, at 0 to 4. Reordering or resizing anything here changes what the
// corruption cases further down really test.
Sample MakeSample() {
  Sample sample;
  Manifest& m = sample.manifest;
  m.builds = {"1.0.0.1022", "1.0.0.933", "1.0.0.1000 (disc)"};
  // old-a is only read (a known old content, a delta's source): known by a short hash.
  m.contents = {Short(Content(11, "old-a")), Content(13, "old-b"), Content(12, "new")};
  // Both blocks must be read up to their last byte or the reader refuses them. In block 0 the lz
  // stream {34, 6} ends at 40, and in block 1 the whole stream {0, 12} ends at 12. Bytes 26 to 29
  // of block 0 belong to no stream, which is allowed.
  m.blocks = {{Codec::kStored, 40, 40}, {Codec::kStored, 12, 12}};
  ManifestEntry dir;
  dir.op = Operation::kCreateDirectory;
  dir.path = "Maps";
  ManifestEntry exe;
  exe.op = Operation::kFile;
  exe.path = "TLBin/tilv2.exe";
  exe.newContent = 2;
  // Indexes into contents, in increasing order and without the new content, 2. The first delta
  // names no source path, so it starts from the file at its own path and its source content, 0,
  // has to be in this list.
  exe.oldContents = {0, 1};
  Recipe copy{Method::kCopy, Transform::kNone, "TLBin/Old/tilv2.exe", 0, {}};
  Recipe deltaA{Method::kDelta,
                Transform::kNone,
                "",
                0,
                {Stream(0, {{0, 3}}), Stream(0, {{3, 5}}), Stream(0, {{8, 7}})}};
  Recipe deltaB{Method::kDelta,
                Transform::kX86Branch,
                "TLBin/other.exe",
                1,
                {Stream(0, {{15, 3}}), Stream(0, {{18, 5}}), Stream(0, {{23, 3}, {30, 4}})}};
  Recipe whole{Method::kWhole, Transform::kNone, "", 0, {Stream(1, {{0, 12}})}};
  Recipe lz{Method::kLz, Transform::kNone, "TLBin/other.exe", 1, {Stream(0, {{34, 6}})}};
  exe.recipes = {copy, deltaA, deltaB, whole, lz};
  ManifestEntry config;
  config.op = Operation::kFile;
  config.path = "config.txt";
  // A fallback entry must carry a recipe for the whole content, which is why config.txt gets the
  // whole recipe.
  config.fallback = true;
  config.newContent = 2;
  config.recipes = {whole};
  ManifestEntry deleted;
  deleted.op = Operation::kDeleteFile;
  deleted.path = "Old/x.dat";
  // A deletion needs at least one old content, and one known by its full hash. Content 0 has only
  // a short hash, so content 1 is used.
  deleted.oldContents = {1};
  ManifestEntry removed;
  removed.op = Operation::kRemoveDirectory;
  removed.path = "Old";
  m.entries = {dir, exe, config, deleted, removed};
  // The letters repeat every 26 bytes, so a byte's offset can be read from its value: offset 23
  // holds X and offset 30 holds E. Block 1 starts at offset 40, with O.
  for (int i = 0; i < 52; ++i) sample.blockArea.push_back(uint8_t('A' + i % 26));
  return sample;
}

// decodedSize is taken before compression, since the header records both sizes. For a stored
// manifest the two are equal.
EncodedManifest Encode(const Manifest& manifest, Codec codec) {
  EncodedManifest encoded;
  const Bytes decoded = WriteManifest(manifest);
  encoded.codec = codec;
  encoded.decodedSize = decoded.size();
  if (codec == Codec::kZstd) {
    Result<Bytes> compressed = CompressZstd(decoded, {19, kMaxWindowLog, 1});
    EXPECT_TRUE(compressed.ok());
    encoded.stored = *compressed;
  } else {
    encoded.stored = decoded;
  }
  return encoded;
}

// Writes the complete patch to memory and returns its bytes. A caller that passes a header gets
// the one WritePatch produced, to compare with what the reader finds.
Bytes WriteSample(const Sample& sample, Codec manifestCodec = Codec::kStored,
                  PatchHeader* header = nullptr) {
  BytesWriteFile out;
  MemoryReadFile area(sample.blockArea);
  EXPECT_EQ(WritePatch(Encode(sample.manifest, manifestCodec), area, out, header), Status::kOk);
  return out.bytes;
}

TEST(PatchFormat, ContentMatchesByItsWholeOrShortHash) {
  const ContentId full = Content(5, "abc");
  const ContentId shortened = Short(full);
  // The two altered hashes differ from the full one in a single byte on either side of the
  // boundary: the first byte that a short hash drops, and the last one it keeps. An off-by-one in
  // the compared length would fail one of the short cases.
  ContentDigest sameStart = full.hash;
  sameStart[kShortHashBytes] ^= 1;
  ContentDigest otherStart = full.hash;
  otherStart[kShortHashBytes - 1] ^= 1;
  // The rows hold references to the locals above, so those must outlive the loop.
  const struct {
    const char* what;
    const ContentId& content;
    uint64_t size;
    const ContentDigest& hash;
    bool matches;
  } kCases[] = {
      {"full, same", full, 5, full.hash, true},
      {"full, another size", full, 6, full.hash, false},
      {"full, differs after the short hash", full, 5, sameStart, false},
      {"short, same", shortened, 5, full.hash, true},
      {"short, differs after the short hash", shortened, 5, sameStart, true},
      {"short, differs within it", shortened, 5, otherStart, false},
      {"short, another size", shortened, 4, full.hash, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.content.Matches(c.size, c.hash), c.matches) << c.what;
}

TEST(PatchFormat, ReaderMirrorsWriter) {
  const Sample sample = MakeSample();
  for (Codec codec : {Codec::kStored, Codec::kZstd}) {
    PatchHeader written;
    const Bytes data = WriteSample(sample, codec, &written);
    MemoryReadFile file(data);
    Result<PatchIndex> index = ReadPatchIndex(file);
    ASSERT_TRUE(index.ok()) << StatusName(index.status());
    EXPECT_EQ(index->header, written);
    EXPECT_EQ(index->header.manifestCodec, codec);
    // The reader fills in where each block lies: right after the previous one.
    Manifest expected = sample.manifest;
    // Offsets count from the start of the file. Block 1 follows the 40 stored bytes of block 0,
    // hence the 40 below.
    expected.blocks[0].offset = written.blockAreaOffset;
    expected.blocks[1].offset = written.blockAreaOffset + 40;
    EXPECT_EQ(index->manifest, expected);
    // The manifest that was read has its block offsets filled in and the sample has not, yet both
    // serialize to the same bytes: offsets are derived on reading and take no part in the written
    // form.
    EXPECT_EQ(WriteManifest(index->manifest), WriteManifest(sample.manifest));
    EXPECT_EQ(CheckDataHash(file, index->header, {}), Status::kOk);
    // A stream's bytes are its extents' bytes, read one after the other.
    const StreamRef& extra = index->manifest.entries[1].recipes[2].streams[2];
    // The extra stream of the second delta has the extents {23, 3} and {30, 4}. They give XYZ and
    // EFGH, and the four bytes between them are skipped.
    Result<Bytes> bytes = ReadWholeStream(file, index->manifest.blocks[0], extra);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, ToBytes("XYZEFGH"));
  }
}

TEST(PatchFormat, AStreamThatBeginsWhereThePreviousEndedNamesNeitherBlockNorGap) {
  // The sample's delta streams lie one after the other in block 0. Begun one byte later, the
  // diff stream no longer follows the control stream and names its block and gap: two bytes
  // more. The extra stream still follows the diff stream. Both read back as written.
  const Sample sample = MakeSample();
  Manifest moved = sample.manifest;
  // The length drops from 5 to 4 along with the later start, so the stream still ends at 8, where
  // the extra stream begins. With the old length the extra stream would lose its place as well and
  // the size would grow by more than this one break.
  moved.entries[1].recipes[1].streams[1] = Stream(0, {{4, 4}});
  const Bytes laidOut = WriteManifest(sample.manifest);
  const Bytes apart = WriteManifest(moved);
  EXPECT_EQ(apart.size(), laidOut.size() + 2);
  const Bytes data = WriteSample(sample);
  MemoryReadFile file(data);
  Result<PatchIndex> index = ReadPatchIndex(file);
  ASSERT_TRUE(index.ok());
  // The header of the unmoved sample can be reused because the blocks, and so the block area, are
  // the same.
  Result<Manifest> parsed = ParseManifest(apart, index->header);
  ASSERT_TRUE(parsed.ok()) << StatusName(parsed.status());
  EXPECT_EQ(parsed->entries[1].recipes, moved.entries[1].recipes);
}

TEST(PatchFormat, ZstdStreamsSkipTheBytesOfOtherStreams) {
  // One block holding three streams; each reader decodes from the block's start.
  Bytes decoded = testing::TextBytes(300000, 3);
  Result<Bytes> compressed = CompressZstd(decoded, {3, kMaxWindowLog, 1});
  ASSERT_TRUE(compressed.ok());
  MemoryReadFile file(*compressed);
  // The file holds nothing but the block, so its offset is 0.
  const BlockRef block{Codec::kZstd, compressed->size(), decoded.size(), 0};
  const std::vector<std::vector<Extent>> kStreams = {
      {{0, 10}}, {{100, 70000}, {200000, 99999}}, {{299999, 1}}};
  // The extents cover the block's first bytes, two ranges with a gap between them, and the very
  // last byte, so both skipping ahead and stopping early are exercised.
  for (const auto& extents : kStreams) {
    Result<Bytes> bytes = ReadWholeStream(file, block, {0, extents});
    ASSERT_TRUE(bytes.ok()) << StatusName(bytes.status());
    Bytes expected;
    for (const Extent& extent : extents) {
      expected.insert(expected.end(), decoded.begin() + long(extent.offset),
                      decoded.begin() + long(extent.offset + extent.length));
    }
    EXPECT_EQ(*bytes, expected);
  }
  // Declared larger than what the frames decode to: refused, not read past.
  const BlockRef longer{Codec::kZstd, compressed->size(), decoded.size() + 10, 0};
  // The extent starts at the real end of the data and lies within the declared size. Only decoding
  // can show that these ten bytes do not exist.
  EXPECT_EQ(ReadWholeStream(file, longer, {0, {{decoded.size(), 10}}}).status(), Status::kBadPatch);
}

TEST(PatchFormat, HeaderFieldsCorrupted) {
  const Bytes good = WriteSample(MakeSample());
  MemoryReadFile goodFile(good);
  Result<PatchIndex> goodIndex = ReadPatchIndex(goodFile);
  ASSERT_TRUE(goodIndex.ok());
  const PatchHeader& header = goodIndex->header;
  // The manifest starts right after the header, so its offset is also the header's length.
  const size_t headerSize = size_t(header.manifestOffset);
  ASSERT_EQ(headerSize, PatchHeaderSize(header.manifestStoredSize, header.manifestDecodedSize,
                                        header.blockAreaSize));
  // Fixed fields fill the first 13 bytes: the magic from 0, the version from 8, the header size at
  // 10, the flags at 11 and the codec at 12. The varints follow, so each later offset depends on
  // the encoded length of the values before it.
  const size_t storedAt = 13 + VarintSize(header.totalSize);
  const size_t decodedAt = storedAt + VarintSize(header.manifestStoredSize);
  const size_t hashAt = decodedAt + VarintSize(header.manifestDecodedSize);
  // The CRC fills the last four bytes of the header and covers everything before them. The size is
  // a parameter because the header size cases need a valid CRC at the end the header claims, not
  // at its real end.
  const auto fixCrc = [](Bytes& data, size_t size) {
    StoreLe32(&data[size - 4], Crc32(ByteView(data).first(size - 4)));
  };
  const struct {
    const char* field;
    size_t offset;
    uint8_t flip;
    Status plain;         // what the reader says of the flipped byte
    Status withFixedCrc;  // what the field's own check says once the CRC is made to match
  } kFields[] = {
      {"magic", 0, 0x01, Status::kBadPatch, Status::kBadPatch},
      // Another version may lay its header out differently: refused before the CRC.
      {"formatVersion", 8, 0x01, Status::kUnsupported, Status::kUnsupported},
      {"flags", 11, 0x01, Status::kChecksumMismatch, Status::kUnsupported},
      {"manifestCodec", 12, 0x04, Status::kChecksumMismatch, Status::kUnsupported},
      {"totalSize", 13, 0x01, Status::kChecksumMismatch, Status::kBadPatch},
      {"manifestStoredSize", storedAt, 0x01, Status::kChecksumMismatch, Status::kBadPatch},
      {"manifestDecodedSize", decodedAt, 0x01, Status::kChecksumMismatch, Status::kBadPatch},
      {"a varint made longer", decodedAt, 0x80, Status::kChecksumMismatch, Status::kBadPatch},
  };
  // Each field is tried twice, first as damage that the CRC notices, then with the CRC recomputed
  // so that the field's own check has to refuse it.
  for (const auto& field : kFields) {
    Bytes data = good;
    data[field.offset] ^= field.flip;
    MemoryReadFile plain(data);
    EXPECT_EQ(ReadPatchIndex(plain).status(), field.plain) << field.field;
    fixCrc(data, headerSize);
    MemoryReadFile fixed(data);
    EXPECT_EQ(ReadPatchIndex(fixed).status(), field.withFixedCrc) << field.field;
  }
  // The header's size: out of its range, or not where its fields end.
  for (const size_t size : {size_t(kMinPatchHeaderSize - 1), size_t(kMaxPatchHeaderSize + 1),
                            headerSize - 1, headerSize + 1}) {
    Bytes data = good;
    data[10] = uint8_t(size);
    // Within the allowed range the CRC is made valid for the claimed size, so the refusal must
    // come from the fields ending elsewhere. Outside the range the size itself is refused and no
    // CRC is needed.
    if (size >= kMinPatchHeaderSize && size <= kMaxPatchHeaderSize) fixCrc(data, size);
    MemoryReadFile file(data);
    EXPECT_EQ(ReadPatchIndex(file).status(), Status::kBadPatch) << "headerSize " << size;
  }
  Bytes data = good;
  data[headerSize - 1] ^= 0x80;
  MemoryReadFile crc(data);
  EXPECT_EQ(ReadPatchIndex(crc).status(), Status::kChecksumMismatch) << "headerCrc32";
  // The header is intact here, but the total size it states no longer equals the file's length.
  Bytes truncated(good.begin(), good.end() - 1);
  MemoryReadFile cut(truncated);
  EXPECT_EQ(ReadPatchIndex(cut).status(), Status::kBadPatch) << "one byte short";
  // The prefixes end at nothing, inside the version, before the codec and one byte short of the
  // header. The full file size is still passed, so only the missing header bytes can cause the
  // failure.
  for (const size_t length : {size_t(0), size_t(9), size_t(12), headerSize - 1}) {
    Bytes prefix(good.begin(), good.begin() + ptrdiff_t(length));
    EXPECT_FALSE(ParseHeader(prefix, good.size()).ok()) << "only " << length << " bytes";
  }

  // The data hash is the header's; a flipped hash byte passes the index and fails the data.
  data = good;
  data[hashAt] ^= 0x01;
  // Without this the header CRC would refuse the flipped hash byte. With it, reading the index
  // succeeds, which shows that ReadPatchIndex leaves the data hash to CheckDataHash; a caller has
  // to run both.
  fixCrc(data, headerSize);
  MemoryReadFile hash(data);
  Result<PatchIndex> index = ReadPatchIndex(hash);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(CheckDataHash(hash, index->header, {}), Status::kChecksumMismatch) << "data hash";
}

TEST(PatchFormat, HeaderSizeFollowsItsVarints) {
  // The total size is one of the varints, so a header near a varint's edge must state the
  // total it really ends at.
  for (const uint64_t area : {uint64_t(0), uint64_t(1), uint64_t(127 - 60), uint64_t(16384 - 60),
                              uint64_t(16384 - 59), uint64_t(1) << 40}) {
    PatchHeader header;
    header.manifestStoredSize = header.manifestDecodedSize = 5;
    header.blockAreaSize = area;
    // Only the sizes are set by hand; PlacedHeader derives the offsets and the total. The total is
    // itself a varint in the header, so a longer total can lengthen the header and thereby the
    // total again.
    header = PlacedHeader(header);
    const Bytes bytes = WriteHeader(header);
    EXPECT_EQ(bytes.size(), header.manifestOffset) << area;
    EXPECT_EQ(header.totalSize, header.manifestOffset + 5 + area) << area;
    // The file size is passed as a number, so an area of 2^40 bytes can be tested without creating
    // one.
    Result<PatchHeader> parsed = ParseHeader(bytes, header.totalSize);
    ASSERT_TRUE(parsed.ok()) << area;
    EXPECT_EQ(*parsed, header) << area;
  }
}

TEST(PatchFormat, AnyByteAfterTheHeaderIsCoveredByTheDataHash) {
  for (Codec codec : {Codec::kStored, Codec::kZstd}) {
    const Bytes good = WriteSample(MakeSample(), codec);
    MemoryReadFile goodFile(good);
    Result<PatchIndex> goodIndex = ReadPatchIndex(goodFile);
    ASSERT_TRUE(goodIndex.ok());
    // Runs over the manifest and then the blocks, up to the last byte of the file.
    for (size_t at = goodIndex->header.manifestOffset; at < good.size(); ++at) {
      Bytes data = good;
      data[at] ^= 0x10;
      MemoryReadFile file(data);
      Result<PatchIndex> index = ReadPatchIndex(file);
      // A manifest byte may already break a rule; if not, the hash catches it.
      const Status status = index.ok() ? CheckDataHash(file, index->header, {}) : index.status();
      EXPECT_NE(status, Status::kOk) << "byte " << at;
      // Reading the index does not look at block contents, so here the data hash alone must report
      // the damage, always with the same status.
      if (at >= goodIndex->header.blockAreaOffset) {
        EXPECT_EQ(status, Status::kChecksumMismatch) << "block byte " << at;
      }
    }
  }
}

// The manifests are parsed directly with the header of the good patch, so no CRC or data hash can
// hide the rule being tested. Every case breaks the sample in one place and names the status
// expected from ParseManifest.
TEST(PatchFormat, ManifestFieldsBreakingTheRules) {
  const Sample sample = MakeSample();
  const Bytes good = WriteSample(sample);
  MemoryReadFile file(good);
  Result<PatchIndex> index = ReadPatchIndex(file);
  ASSERT_TRUE(index.ok());
  const PatchHeader& header = index->header;
  auto exe = [](Manifest& m) -> ManifestEntry& { return m.entries[1]; };
  const struct {
    const char* field;
    std::function<void(Manifest&)> corrupt;
    Status expected;
  } kCases[] = {
      {"no build", [](Manifest& m) { m.builds.clear(); }, Status::kBadPatch},
      {"build name with a control character", [](Manifest& m) { m.builds[1] = "1.0\n"; },
       Status::kBadPatch},
      {"op unknown", [](Manifest& m) { m.entries[1].op = Operation(9); }, Status::kBadPatch},
      {"path escapes", [&](Manifest& m) { exe(m).path = "../evil"; }, Status::kBadPath},
      {"path absolute", [&](Manifest& m) { exe(m).path = "/evil"; }, Status::kBadPath},
      {"path duplicate ignoring case", [](Manifest& m) { m.entries[2].path = "TLBIN/Tilv2.exe"; },
       Status::kBadPatch},
      {"path duplicate as Windows folds case",
       [](Manifest& m) {
         // The bytes are the UTF-8 forms of a capital and a small u with diaeresis, so comparing
         // ASCII case alone would miss the duplicate. The literal is split because b and e are hex
         // digits and would otherwise be read as part of the escape.
         m.entries[2].path =
             "\xc3\x9c"
             "ber.txt";
         m.entries[3].path =
             "\xc3\xbc"
             "ber.txt";
       },
       Status::kBadPatch},
      // The reader reports what it meets first: a duplicate before a refused path, or the
      // refused path before a duplicate.
      {"path duplicate, then a path refused",
       [](Manifest& m) {
         // Entry 2 repeats the path of entry 1 and is met before the refused path in entry 3, so
         // the status is kBadPatch.
         m.entries[2].path = "TLBIN/Tilv2.exe";
         m.entries[3].path = "../evil";
       },
       Status::kBadPatch},
      {"path refused, then a duplicate",
       [&](Manifest& m) {
         // Here entry 1 is refused before entry 3 can repeat the path of entry 2, so the status is
         // kBadPath.
         exe(m).path = "../evil";
         m.entries[3].path = m.entries[2].path;
       },
       Status::kBadPath},
      {"newContent out of range", [&](Manifest& m) { exe(m).newContent = 3; }, Status::kBadPatch},
      {"oldContents not increasing",
       [&](Manifest& m) {
         exe(m).oldContents = {1, 0};
       },
       Status::kBadPatch},
      {"oldContents holds the new content",
       [&](Manifest& m) {
         // The list is increasing, so only the presence of 2, the entry's own new content, breaks
         // a rule.
         exe(m).oldContents = {0, 1, 2};
       },
       Status::kBadPatch},
      {"delete without old content", [](Manifest& m) { m.entries[3].oldContents.clear(); },
       Status::kBadPatch},
      {"new content known by a short hash",
       [](Manifest& m) { m.contents[2] = Short(m.contents[2]); }, Status::kBadPatch},
      {"content to delete known by a short hash",
       [](Manifest& m) { m.contents[1] = Short(m.contents[1]); }, Status::kBadPatch},
      {"short hash another content of its size begins with",
       [](Manifest& m) {
         // The twin has the size and leading hash bytes of content 0, but counts as a full hash. A
         // file with the twin's content would also match the short one, so the two could not be
         // told apart. It is appended so that existing indexes stay valid.
         ContentId twin = m.contents[0];
         twin.shortHash = false;
         twin.hash[15] = 1;
         m.contents.push_back(twin);
       },
       Status::kBadPatch},
      {"no recipe", [&](Manifest& m) { exe(m).recipes.clear(); }, Status::kBadPatch},
      {"method unknown", [&](Manifest& m) { exe(m).recipes[3].method = Method(7); },
       Status::kUnsupported},
      {"transform on a copy", [&](Manifest& m) { exe(m).recipes[0].transform = Transform(1); },
       Status::kBadPatch},
      {"transform on a whole content",
       [&](Manifest& m) { exe(m).recipes[3].transform = Transform(1); }, Status::kBadPatch},
      {"transform on an lz recipe",
       [&](Manifest& m) { exe(m).recipes[4].transform = Transform(1); }, Status::kBadPatch},
      {"lz source escapes", [&](Manifest& m) { exe(m).recipes[4].sourcePath = "C:x"; },
       Status::kBadPath},
      {"lz stream longer than any segments need",
       [&](Manifest& m) {
         // A zstd block may declare a decoded size unlike its stored size. This gives the overlong
         // stream room inside the block while the stored sizes still add up to 52.
         m.blocks[0] = {Codec::kZstd, 40, 1u << 20};
         exe(m).recipes[4].streams[0] = Stream(0, {{34, LzStreamBound(12) + 1}});
       },
       Status::kBadPatch},
      {"transform unknown", [&](Manifest& m) { exe(m).recipes[1].transform = Transform(77); },
       Status::kBadPatch},
      {"copy of the path itself",
       [&](Manifest& m) { exe(m).recipes[0].sourcePath = "tlbin/TILV2.exe"; }, Status::kBadPatch},
      {"copy source escapes", [&](Manifest& m) { exe(m).recipes[0].sourcePath = "a/../../b"; },
       Status::kBadPath},
      {"delta source escapes", [&](Manifest& m) { exe(m).recipes[2].sourcePath = "C:x"; },
       Status::kBadPath},
      {"own-path delta from an unknown old content", [&](Manifest& m) { exe(m).oldContents = {1}; },
       Status::kBadPatch},
      {"delta from an empty content", [&](Manifest& m) { m.contents[1].size = 0; },
       Status::kBadPatch},
      {"extra stream larger than the new content",
       [&](Manifest& m) { exe(m).recipes[1].streams[2].extents[0].length = 13; },
       Status::kBadPatch},
      {"diff stream larger than its runs allow",
       [&](Manifest& m) { exe(m).recipes[1].streams[2].extents[0].length = 11; },
       Status::kBadPatch},
      {"whole size", [&](Manifest& m) { exe(m).recipes[3].streams[0].extents[0].length = 11; },
       Status::kBadPatch},
      {"extent past its block",
       [&](Manifest& m) { exe(m).recipes[3].streams[0].extents[0].offset = 1; }, Status::kBadPatch},
      {"extent empty",
       [&](Manifest& m) {
         // Offset 40 is exactly the end of block 0, so the extent is not out of bounds; its zero
         // length is what breaks the rule.
         exe(m).recipes[2].streams[2].extents.push_back({40, 0});
       },
       Status::kBadPatch},
      {"block index out of range", [&](Manifest& m) { exe(m).recipes[3].streams[0].block = 2; },
       Status::kBadPatch},
      {"fallback without whole content",
       [&](Manifest& m) { m.entries[2].recipes = {exe(m).recipes[0]}; }, Status::kBadPatch},
      {"block codec unknown", [](Manifest& m) { m.blocks[1].codec = Codec(9); },
       Status::kUnsupported},
      {"stored block of another decoded size", [](Manifest& m) { m.blocks[1].decodedSize = 13; },
       Status::kBadPatch},
      {"block storedSize",
       [](Manifest& m) { m.blocks[1].storedSize = 11, m.blocks[1].decodedSize = 11; },
       Status::kBadPatch},
      {"empty block",
       [](Manifest& m) {
         // Zero stored bytes leave the sum of the block sizes unchanged, so the block area still
         // fits.
         m.blocks.push_back({Codec::kZstd, 0, 0});
       },
       Status::kBadPatch},
      {"block declaring more bytes than its streams reach",
       [](Manifest& m) {
         // The codec becomes zstd because a stored block must have equal sizes. The streams reach
         // 12 of the 13 declared bytes.
         m.blocks[1] = {Codec::kZstd, 12, 13};
       },
       Status::kBadPatch},
      {"block no stream reads",
       [&](Manifest& m) {
         // Both recipes that read block 1 are moved to bytes 28 to 39 of block 0. They keep their
         // 12 bytes, so the whole size still fits and only the unread block is wrong.
         exe(m).recipes[3].streams[0] = m.entries[2].recipes[0].streams[0] = Stream(0, {{28, 12}});
       },
       Status::kBadPatch},
  };
  // If the untouched sample did not parse, the cases below could fail for a reason other than
  // their own, so the test stops here.
  ASSERT_EQ(ParseManifest(WriteManifest(sample.manifest), header).status(), Status::kOk);
  for (const auto& testCase : kCases) {
    // A fresh copy for each case keeps one corruption from leaking into the next.
    Manifest manifest = sample.manifest;
    testCase.corrupt(manifest);
    EXPECT_EQ(ParseManifest(WriteManifest(manifest), header).status(), testCase.expected)
        << testCase.field;
  }
  // Sizes: every sum the applier makes must fit, and a control stream cannot be longer than
  // its records can need. A zstd block may declare any decoded size without holding it.
  auto huge = [&](uint64_t size, bool withExe) {
    Manifest m = sample.manifest;
    m.blocks[1] = {Codec::kZstd, 12, size};
    // The new content has to grow with the stream, because a whole recipe must deliver exactly the
    // content's size.
    m.contents[2].size = size;
    m.entries[2].recipes[0].streams[0] = Stream(1, {{0, size}});
    if (withExe) {
      exe(m).recipes = {exe(m).recipes[0], m.entries[2].recipes[0]};
    } else {
      // A small file in place of the executable still reads block 0 to its end.
      ManifestEntry& small = exe(m);
      // Content 1 is 13 bytes long and the stream {27, 13} ends at 40, so this entry satisfies
      // both the whole size rule and the rule that a block is read to its end.
      small = {Operation::kFile, "Maps/a.txt", false, 1, {}, {}};
      small.recipes = {Recipe{Method::kWhole, Transform::kNone, "", 0, {Stream(0, {{27, 13}})}}};
    }
    return ParseManifest(WriteManifest(m), header).status();
  };
  // The size is used for both the block and the new content. Twice 2^61 - 32 is 2^62 - 64, which
  // leaves a little room for the small sizes of the sample.
  EXPECT_EQ(huge((uint64_t(1) << 61) - 32, false), Status::kOk) << "all sizes: just below 2^62";
  EXPECT_EQ(huge(uint64_t(1) << 61, true), Status::kBadPatch) << "sizes adding up beyond 2^62";
  // Twice 2^63 is 0 in 64 bits, so a check made only after adding would see a small, harmless sum.
  EXPECT_EQ(huge(uint64_t(1) << 63, true), Status::kBadPatch) << "sizes wrapping around 2^64";
  // Puts the first delta's control stream into a block of its own, appended as index 2, so its
  // length can vary without disturbing the other streams.
  auto control = [&](uint64_t length) {
    Manifest m = sample.manifest;
    m.blocks.push_back({Codec::kStored, length, length});
    exe(m).recipes[1].streams[0] = Stream(2, {{0, length}});
    PatchHeader wider = header;
    // The stored sizes of the blocks must add up to the block area, so the header grows by the new
    // block.
    wider.blockAreaSize += length;
    return ParseManifest(WriteManifest(m), wider).status();
  };
  // The new content has 12 bytes, which makes the longest accepted control stream 396 + 4096 =
  // 4492 bytes; the next line goes one byte beyond.
  EXPECT_EQ(control(12 * 33 + 4096), Status::kOk);
  EXPECT_EQ(control(12 * 33 + 4097), Status::kBadPatch) << "control stream longer than needed";

  Bytes trailing = WriteManifest(sample.manifest);
  trailing.push_back(0);
  EXPECT_EQ(ParseManifest(trailing, header).status(), Status::kBadPatch) << "trailing";
  // The appended zero is still in the buffer, so size() - 1 is the length of the valid manifest.
  // The loop tries every shorter prefix, including the empty one, and leaves out the full length,
  // which parses.
  for (size_t cut = 0; cut < trailing.size() - 1; ++cut) {
    EXPECT_NE(ParseManifest(ByteView(trailing).first(cut), header).status(), Status::kOk)
        << "cut at " << cut;
  }
}

}  // namespace
}  // namespace tilv2
