// The container: the reader mirrors the writer, and every named field, when corrupted, is
// caught by the reader.
#include "patch_format.h"

#include <gtest/gtest.h>

#include <functional>

#include "crc32.h"
#include "testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::BytesWriteFile;
using testing::ToBytes;

Sha256Digest DigestOf(std::string_view text) { return Sha256::Of(ToBytes(text)); }

// The payload count picks the layout: three make a delta with control, diff and extra streams, any
// other count makes plain content. Offset, stored size and hash stay unset here, because
// WritePatch fills them in.
ManifestEntry FileEntry(Operation op, std::string path, size_t payloads) {
  ManifestEntry entry;
  entry.op = op;
  entry.path = std::move(path);
  // An add keeps its old size and hash at their defaults. The parser refuses an add that carries
  // an old hash, so setting them here would make the sample itself invalid.
  if (op != Operation::kAddFile) {
    entry.oldSize = 11;
    entry.oldSha256 = DigestOf("old");
  }
  // A delete likewise keeps its new side at the defaults, since a nonzero new size on it is
  // refused.
  if (op != Operation::kDeleteFile) {
    entry.newSize = 12;
    entry.newSha256 = DigestOf("new");
  }
  static constexpr PayloadRole kDeltaRoles[3] = {PayloadRole::kControl, PayloadRole::kDiff,
                                                 PayloadRole::kExtra};
  for (size_t i = 0; i < payloads; ++i) {
    PayloadRef payload;
    payload.role = payloads == 3 ? kDeltaRoles[i] : PayloadRole::kContent;
    // The bytes MakeSample supplies are plain text and not zstd frames. That works because these
    // tests check stored bytes and hashes and never decode a payload.
    payload.codec = Codec::kZstd;
    // In a delta the control stream is 3 bytes, diff 5 and extra 7, so diff plus extra gives the
    // entry's newSize of 12. Plain content has to match newSize by itself.
    payload.decodedSize = payloads == 3 ? (i == 1 ? 5 : (i == 2 ? 7 : 3)) : 12;
    entry.payloads.push_back(payload);
  }
  return entry;
}

// One entry of every operation, with payload bytes.
struct Sample {
  Manifest manifest;
  // Outer index follows manifest.entries, inner index follows that entry's payloads. The views
  // point into `storage`, so a copied Sample would still refer to the buffers of the one it was
  // copied from.
  std::vector<std::vector<ByteView>> payloads;
  std::vector<Bytes> storage;
};

Sample MakeSample() {
  Sample sample;
  ManifestEntry dir;
  dir.op = Operation::kCreateDirectory;
  dir.path = "Maps";
  ManifestEntry removed;
  removed.op = Operation::kRemoveDirectory;
  removed.path = "Old";
  // The tests below address entries by position: 0 creates a directory, 1 adds, 2 patches, 3
  // replaces, 4 deletes, 5 removes a directory. Reordering them changes what each corruption case
  // hits.
  sample.manifest.entries = {dir,
                             FileEntry(Operation::kAddFile, "Maps/a.map", 1),
                             FileEntry(Operation::kPatchFile, "TLBin/tilv2.exe", 3),
                             FileEntry(Operation::kReplaceFile, "config.txt", 1),
                             FileEntry(Operation::kDeleteFile, "Old/x.dat", 0),
                             removed};
  // One buffer per payload, in entry order: one for the add, three for the patch, one for the
  // replace. The loop below advances `next` without a bounds check, so this count must match the
  // manifest's payload total of five.
  sample.storage = {ToBytes("add"), ToBytes("ctl"), ToBytes("diff"), ToBytes("extra"),
                    ToBytes("whole")};
  const Bytes* next = sample.storage.data();
  for (const ManifestEntry& entry : sample.manifest.entries) {
    std::vector<ByteView> views;
    for (size_t i = 0; i < entry.payloads.size(); ++i) views.emplace_back(*next++);
    // Entries without payloads push an empty list too, which keeps both vectors aligned by index.
    sample.payloads.push_back(views);
  }
  return sample;
}

Bytes WriteSample(const Sample& sample, PatchHeader* header = nullptr) {
  BytesWriteFile out;
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  // After a failed write the caller still gets whatever bytes were written.
  EXPECT_EQ(WritePatch(sample.manifest, sample.payloads, out, header), Status::kOk);
  return out.bytes;
}

TEST(PatchFormat, ReaderMirrorsWriter) {
  const Sample sample = MakeSample();
  PatchHeader written;
  const Bytes data = WriteSample(sample, &written);
  MemoryReadFile file(data);
  Result<PatchIndex> index = ReadPatchIndex(file);
  ASSERT_TRUE(index.ok()) << StatusName(index.status());
  EXPECT_EQ(index->header, written);
  ASSERT_EQ(index->manifest.entries.size(), sample.manifest.entries.size());
  for (size_t i = 0; i < sample.manifest.entries.size(); ++i) {
    ManifestEntry expected = sample.manifest.entries[i];
    const ManifestEntry& actual = index->manifest.entries[i];
    ASSERT_EQ(actual.payloads.size(), expected.payloads.size());
    for (size_t k = 0; k < expected.payloads.size(); ++k) {
      // The writer fills in where each payload lies and its hash.
      expected.payloads[k].offset = actual.payloads[k].offset;
      expected.payloads[k].storedSize = sample.payloads[i][k].size();
      expected.payloads[k].sha256 = Sha256::Of(sample.payloads[i][k]);
      // The expected offset was copied from the entry just read, so the equality check below can't
      // prove it right. Comparing the bytes found at that offset does.
      ByteView stored(data.data() + actual.payloads[k].offset, actual.payloads[k].storedSize);
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), sample.payloads[i][k].begin(),
                             sample.payloads[i][k].end()));
    }
    EXPECT_EQ(actual, expected) << i;
  }
  // Writing the parsed manifest again must give exactly the bytes that follow the header, so
  // nothing is lost or normalised on the way through the reader.
  EXPECT_EQ(WriteManifest(index->manifest),
            Bytes(data.begin() + kPatchHeaderSize,
                  data.begin() + kPatchHeaderSize + index->header.manifestSize));
  EXPECT_EQ(VerifyPayloads(file, index->manifest, {}), Status::kOk);
}

// Each field is damaged once and read twice: first with the stale header CRC, then with a
// recomputed one, so that the field's own check has to answer.
TEST(PatchFormat, HeaderFieldsCorrupted) {
  const Bytes good = WriteSample(MakeSample());
  const struct {
    const char* field;
    size_t offset;
    Status withFixedCrc;  // what the field's own check says once the CRC is made to match
  } kFields[] = {
      {"magic", 0, Status::kBadPatch},
      {"formatVersion", 8, Status::kUnsupported},
      {"headerSize", 10, Status::kUnsupported},
      {"flags", 12, Status::kUnsupported},
      {"totalSize", 16, Status::kBadPatch},
      {"manifestOffset", 24, Status::kBadPatch},
      {"manifestSize", 32, Status::kBadPatch},
      {"manifestSha256", 40, Status::kChecksumMismatch},
      {"payloadAreaOffset", 72, Status::kBadPatch},
      {"payloadAreaSize", 80, Status::kBadPatch},
      {"reserved", 100, Status::kBadPatch},
  };
  for (const auto& field : kFields) {
    Bytes data = good;
    data[field.offset] ^= 0x01;
    MemoryReadFile plain(data);
    // The magic is judged before the CRC, so damage there is kBadPatch even while the CRC is
    // stale. Damage to the other fields shows up as a checksum mismatch first.
    EXPECT_EQ(ReadPatchIndex(plain).status(),
              field.offset == 0 ? Status::kBadPatch : Status::kChecksumMismatch)
        << field.field;
    // The CRC fills the header's last four bytes and covers everything before them. A changed
    // manifestSha256 still ends in kChecksumMismatch afterwards, because it no longer matches the
    // manifest.
    StoreLe32(&data[kPatchHeaderSize - 4], Crc32(ByteView(data).first(kPatchHeaderSize - 4)));
    MemoryReadFile fixed(data);
    EXPECT_EQ(ReadPatchIndex(fixed).status(), field.withFixedCrc) << field.field;
  }
  Bytes data = good;
  // Here the covered bytes are intact and only the stored CRC is wrong.
  data[kPatchHeaderSize - 1] ^= 0x80;
  MemoryReadFile crc(data);
  EXPECT_EQ(ReadPatchIndex(crc).status(), Status::kChecksumMismatch) << "headerCrc32";
  // The lost byte belongs to the last payload, so header and manifest still match their checksums
  // and only the file's length gives the damage away.
  Bytes truncated(good.begin(), good.end() - 1);
  MemoryReadFile cut(truncated);
  EXPECT_EQ(ReadPatchIndex(cut).status(), Status::kBadPatch) << "one byte short";
}

TEST(PatchFormat, ManifestAndPayloadBytesCorrupted) {
  const Bytes good = WriteSample(MakeSample());
  MemoryReadFile goodFile(good);
  Result<PatchIndex> index = ReadPatchIndex(goodFile);
  ASSERT_TRUE(index.ok());
  // Samples every seventh manifest byte. The header stays intact, so its CRC passes and the
  // manifest hash it holds has to catch the change.
  for (size_t at = kPatchHeaderSize; at < kPatchHeaderSize + index->header.manifestSize; at += 7) {
    Bytes data = good;
    data[at] ^= 0x10;
    MemoryReadFile file(data);
    EXPECT_EQ(ReadPatchIndex(file).status(), Status::kChecksumMismatch) << "manifest byte " << at;
  }
  for (const ManifestEntry& entry : index->manifest.entries) {
    for (const PayloadRef& payload : entry.payloads) {
      Bytes data = good;
      // Hits the payload's last stored byte, for example offset + 2 for the three bytes of "ctl".
      // An empty payload would make this index land on the byte before it, so the sample has none.
      data[payload.offset + payload.storedSize - 1] ^= 0x01;
      MemoryReadFile file(data);
      EXPECT_EQ(VerifyPayloads(file, index->manifest, {}), Status::kChecksumMismatch)
          << entry.path << " payload role " << int(payload.role);
    }
  }
}

// Each case edits a parsed manifest, serialises it and parses it against the unchanged header. No
// case expects kChecksumMismatch: ParseManifest has to judge the fields themselves, not the
// manifest's hash.
TEST(PatchFormat, ManifestFieldsBreakingTheRules) {
  const Bytes good = WriteSample(MakeSample());
  MemoryReadFile file(good);
  Result<PatchIndex> index = ReadPatchIndex(file);
  ASSERT_TRUE(index.ok());
  const struct {
    const char* field;
    std::function<void(Manifest&)> corrupt;
    Status expected;
  } kCases[] = {
      {"op unknown", [](Manifest& m) { m.entries[1].op = Operation(9); }, Status::kBadPatch},
      {"transform on whole content",
       [](Manifest& m) { m.entries[1].transform = Transform::kX86Branch; }, Status::kBadPatch},
      {"transform unknown", [](Manifest& m) { m.entries[2].transform = Transform(77); },
       Status::kBadPatch},
      {"path escapes", [](Manifest& m) { m.entries[1].path = "../evil"; }, Status::kBadPath},
      {"path absolute", [](Manifest& m) { m.entries[1].path = "/evil"; }, Status::kBadPath},
      {"path duplicate ignoring case",
       [](Manifest& m) {
         // Two different entries get names that differ only in ASCII case, which would collide on
         // a file system that ignores case.
         m.entries[3].path = "CONFIG.TXT";
         m.entries[4].path = "config.txt";
       },
       Status::kBadPatch},
      {"path duplicate as Windows folds case",
       [](Manifest& m) {
         // These are the UTF-8 bytes of an upper and a lower case U with umlaut, so folding ASCII
         // alone would miss the duplicate. The literal is split because a hex escape would
         // otherwise swallow the following "b" and "e" as digits.
         m.entries[3].path =
             "\xc3\x9c"
             "ber.txt";
         m.entries[4].path =
             "\xc3\xbc"
             "ber.txt";
       },
       Status::kBadPatch},
      {"control stream longer than the output can need",
       [](Manifest& m) { m.entries[2].payloads[0].decodedSize = 12 * 30 + 4097; }, Status::kBadPatch},
      {"sizes adding up beyond 2^62",
       [](Manifest& m) {
         // Both sizes change together so that content and newSize still agree, leaving the limit
         // on the total as the rule broken: 2^62 plus 12 each from the add and the patch.
         m.entries[3].newSize = m.entries[3].payloads[0].decodedSize = uint64_t(1) << 62;
       },
       Status::kBadPatch},
      {"sizes wrapping around 2^64",
       [](Manifest& m) {
         // Two sizes of 2^63 add up to 2^64, so a plain 64-bit sum of the new sizes would wrap to
         // the patch entry's 12 and look harmless.
         m.entries[1].newSize = m.entries[1].payloads[0].decodedSize = uint64_t(1) << 63;
         m.entries[3].newSize = m.entries[3].payloads[0].decodedSize = uint64_t(1) << 63;
       },
       Status::kBadPatch},
      {"codec unknown", [](Manifest& m) { m.entries[1].payloads[0].codec = Codec(9); },
       Status::kUnsupported},
      {"payload role", [](Manifest& m) { m.entries[2].payloads[0].role = PayloadRole::kExtra; },
       Status::kBadPatch},
      {"payload offset", [](Manifest& m) { m.entries[2].payloads[1].offset += 1; },
       Status::kBadPatch},
      {"payload storedSize", [](Manifest& m) { m.entries[3].payloads[0].storedSize += 1; },
       Status::kBadPatch},
      {"content decodedSize", [](Manifest& m) { m.entries[1].payloads[0].decodedSize = 13; },
       Status::kBadPatch},
      {"delta sizes", [](Manifest& m) { m.entries[2].payloads[1].decodedSize = 6; },
       Status::kBadPatch},
      {"payload count", [](Manifest& m) { m.entries[2].payloads.pop_back(); }, Status::kBadPatch},
      {"add with old hash", [](Manifest& m) { m.entries[1].oldSha256[0] = 1; }, Status::kBadPatch},
      {"delete with new size", [](Manifest& m) { m.entries[4].newSize = 1; }, Status::kBadPatch},
      {"directory with size", [](Manifest& m) { m.entries[0].oldSize = 1; }, Status::kBadPatch},
  };
  // The untouched manifest must parse first, otherwise the failures expected below would prove
  // nothing about the individual edits.
  ASSERT_EQ(ParseManifest(WriteManifest(index->manifest), index->header).status(), Status::kOk);
  for (const auto& testCase : kCases) {
    // A fresh copy for each case keeps one corruption from leaking into the next.
    Manifest manifest = index->manifest;
    testCase.corrupt(manifest);
    EXPECT_EQ(ParseManifest(WriteManifest(manifest), index->header).status(), testCase.expected)
        << testCase.field;
  }
  Bytes trailing = WriteManifest(index->manifest);
  // Bytes left over after the last entry are refused, even a single zero.
  trailing.push_back(0);
  EXPECT_EQ(ParseManifest(trailing, index->header).status(), Status::kBadPatch) << "trailing";
  Bytes countTooHigh = WriteManifest(index->manifest);
  // The manifest starts with its entry count, so raising the first byte claims more entries than
  // the bytes hold.
  countTooHigh[0] += 1;
  EXPECT_EQ(ParseManifest(countTooHigh, index->header).status(), Status::kBadPatch) << "count";
}

}  // namespace
}  // namespace tilv2
