// The fuzz targets' shared trees and resealing.
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "engine/apply/patch_apply.h"
#include "engine/common/crc32.h"
#include "engine/common/relative_path.h"
#include "engine/format/patch_format.h"

namespace tilv2::fuzz {

using testing::Edited;
using testing::RandomBytes;
using testing::TestTree;
using testing::TextBytes;
using testing::ToBytes;

// The generator arguments are fixed, and callers rely on each call giving the same tree: patches
// are built from one copy and applied to another.
TestTree OldTree() {
  TestTree tree;
  tree.directories = {"TLBin", "data", "old"};
  tree.files = {
      {"TLBin/tilv2.exe", RandomBytes(600, 1)},
      {"data/objects.package", TextBytes(3000, 2)},
      {"data/config.txt", ToBytes("resolution=640x480\n")},
      {"old/gone.dat", RandomBytes(40, 3)},
      {"readme.txt", ToBytes("The Tilv 2\n")},
  };
  return tree;
}

// Against OldTree this has edited, rewritten, added, removed and unchanged files, plus one
// directory gone and one new, so a single patch covers all these cases.
TestTree NewTree() {
  TestTree old = OldTree(), tree;
  tree.directories = {"TLBin", "data", "fresh"};
  tree.files = {
      {"TLBin/tilv2.exe", Edited(old.files["TLBin/tilv2.exe"], 4, 6)},
      {"data/objects.package", Edited(old.files["data/objects.package"], 5, 10)},
      {"data/config.txt", ToBytes("resolution=800x600\nsound=on\n")},
      {"fresh/map.txt", TextBytes(200, 6)},
      {"readme.txt", ToBytes("The Tilv 2\n")},
  };
  return tree;
}

ApplyOptions GameOptions() {
  ApplyOptions options;
  options.commitLast = {"TLBin/tilv2.exe"};
  return options;
}

void InstallOldTree(MemoryFileSystem& fs) {
  // Built once per process, since targets install it anew for each input.
  static const TestTree tree = OldTree();
  testing::Install(fs, tree);
}

namespace {

// A run of the old-to-new patch that crashed halfway through its changes.
struct Interrupted {
  MemoryFileSystem fs;
  Journal journal;
};

// Runs the patch twice: on a healthy tree to count its changes, then on a second tree that crashes
// partway. This happens on the first call only; the result is never freed, so the reference stays
// valid until exit.
const Interrupted& InterruptedRun() {
  static const Interrupted* run = [] {
    auto* made = new Interrupted;
    const Bytes patch = testing::BuildTestPatch(OldTree(), NewTree());
    MemoryFileSystem counting;
    InstallOldTree(counting);
    MemoryReadFile data(patch);
    SilentObserver observer;
    ApplyReport report;
    if (ApplyPatchData(data, counting, observer, report, GameOptions()) != Status::kOk)
      Broken("seed patch");
    InstallOldTree(made->fs);
    // Multiplying before dividing keeps the integer result near two thirds: 30 counted changes put
    // the failure at 20.
    made->fs.FailAt(counting.ChangeCount() * 2 / 3, MemoryFileSystem::FailMode::kCrash);
    // Success here would mean the crash point was never hit, leaving no interrupted run to
    // recover.
    if (ApplyPatchData(data, made->fs, observer, report, GameOptions()) == Status::kOk)
      Broken("crash point");
    made->fs.Heal();
    Result<Journal> journal = ParseJournal(made->fs.FileContent(std::string(kJournalName)));
    if (!journal.ok()) Broken("seed journal");
    made->journal = *journal;
    return made;
  }();
  return *run;
}

}  // namespace

void InstallInterruptedRun(MemoryFileSystem& fs) { fs = InterruptedRun().fs; }

Journal InterruptedRunJournal() { return InterruptedRun().journal; }

// Takes a 32-bit manifest size, the manifest and the block area, and builds a whole patch around
// them. Returns empty when the size doesn't fit, the manifest doesn't parse or writing fails; the
// caller skips such input.
Bytes ResealPatch(ByteView input) {
  if (input.size() < 4) return {};
  const uint32_t manifestSize = LoadLe32(input.data());
  // Subtracting from the input size, known to be at least 4, avoids the overflow that adding 4 to
  // manifestSize could cause.
  if (manifestSize == 0 || manifestSize > input.size() - 4) return {};
  EncodedManifest manifest;
  manifest.stored.assign(input.begin() + 4, input.begin() + 4 + manifestSize);
  manifest.decodedSize = manifestSize;
  const ByteView area = input.subspan(4 + manifestSize);
  PatchHeader header;
  // Both sizes are equal because the manifest is kept uncompressed.
  header.manifestStoredSize = header.manifestDecodedSize = manifestSize;
  header.blockAreaSize = area.size();
  // The sizes must be set first, and ParseManifest needs the header that comes back.
  header = PlacedHeader(header);
  if (!ParseManifest(manifest.stored, header).ok()) return {};
  // WritePatch sets the data hash over the stored manifest and the blocks.
  MemoryReadFile blocks(area);
  testing::BytesWriteFile out;
  if (WritePatch(manifest, blocks, out) != Status::kOk) return {};
  return out.bytes;
}

// Makes the form that ResealPatch reads: the header is dropped, the manifest is encoded again from
// its parsed form, and the blocks are copied unchanged.
Bytes UnsealPatch(ByteView patch) {
  MemoryReadFile file(patch);
  Result<PatchIndex> index = ReadPatchIndex(file);
  if (!index.ok()) Broken("unseal");
  const Bytes manifest = WriteManifest(index->manifest);
  Bytes out(4);
  StoreLe32(out.data(), uint32_t(manifest.size()));
  out.insert(out.end(), manifest.begin(), manifest.end());
  out.insert(out.end(), patch.begin() + long(index->header.blockAreaOffset), patch.end());
  return out;
}

// Only CRC fields change. At the first length that doesn't fit, the rest is left as it is.
Bytes ResealJournal(ByteView bytes) {
  // A record: magic (4), type, reserved (3), body length (4), body, CRC-32 of all but magic.
  Bytes out(bytes.begin(), bytes.end());
  size_t at = 0;
  // 16 is the 12 bytes before the body plus the CRC. A body of 8 at offset 0 puts the CRC at 20,
  // taken over bytes 4 to 19, and the next record at 24.
  while (out.size() - at >= 16) {
    const uint32_t length = LoadLe32(&out[at + 8]);
    if (length > out.size() - at - 16) break;
    const size_t crcAt = at + 12 + length;
    StoreLe32(&out[crcAt], Crc32(ByteView(out).subspan(at + 4, crcAt - at - 4)));
    at = crcAt + 4;
  }
  return out;
}

// Aborting makes the fuzzer report the input. Callers also rely on this never returning, as they
// use a failed Result's value right after the check.
void Broken(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

}  // namespace tilv2::fuzz
