// Writes the engine targets' seed inputs: fuzz_seeds DIR writes DIR/<target>/<seed>.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>

#include "engine/builder/delta_build.h"
#include "engine/builder/lz_build.h"
#include "engine/testing/synthetic_x64.h"
#include "fuzz_support.h"

using namespace tilv2;
using testing::TestTree;

namespace {

// Root of the output. Write builds its paths from it, so main sets it before the first seed
// function runs.
std::filesystem::path gOut;

void Write(const std::string& target, const std::string& name, ByteView bytes) {
  std::filesystem::create_directories(gOut / target);
  std::ofstream file(gOut / target / name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A file that failed to open is caught here too, since writing to it leaves the stream in a
  // failed state.
  if (!file) fuzz::Broken("cannot write a seed");
}

void WriteText(const std::string& target, const std::string& name, std::string_view text) {
  Write(target, name, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Low byte first, the order LoadLe16 reads in the targets: 900 becomes 0x84 0x03. Bits above the
// low 16 are dropped.
void AppendLe16(Bytes& out, size_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}

// Each char becomes one 16-bit unit, which is right for ASCII only. The cast to uint8_t prevents
// sign extension.
void AppendUtf16(Bytes& out, std::string_view text) {
  for (char c : text) AppendLe16(out, uint8_t(c));
}

void PatchSeeds() {
  const TestTree old = fuzz::OldTree(), next = fuzz::NewTree();
  // Only the two files are removed; the directory "old" stays in the list although it is then
  // empty.
  TestTree onlyDeletes = old;
  onlyDeletes.files.erase("old/gone.dat");
  onlyDeletes.files.erase("readme.txt");
  const std::pair<const char*, Bytes> patches[] = {
      {"update", testing::BuildTestPatch(old, next)},
      {"deletes", testing::BuildTestPatch(old, onlyDeletes)},
      {"nothing", testing::BuildTestPatch(old, old)},
  };
  for (const auto& [name, patch] : patches) {
    Write("fuzz_patch_data", name, patch);
    // The resealing target expects a manifest size, the manifest and the blocks, and rebuilds the
    // header itself, so it gets the unsealed form of the same patch.
    Write("fuzz_patch_resealed", name, fuzz::UnsealPatch(patch));
  }
}

void DeltaSeeds() {
  // Must be the same call as in the fuzz target, or the seeds would be decoded against other old
  // content than they were built from.
  const Bytes old = testing::TextBytes(4096, 7);
  // An edited copy, separately generated content of another size, and an unchanged file.
  const Bytes variants[] = {testing::Edited(old, 8, 10), testing::TextBytes(900, 9), old};
  int number = 0;
  for (const Bytes& next : variants) {
    Result<DeltaStreams> delta = BuildDelta(old, next, 1);
    if (!delta.ok()) fuzz::Broken("delta");
    const Bytes diff = JoinedDiffRuns(*delta);  // the diff as it is stored: runs
    Bytes seed;
    // The header carries no length for the extra stream: the target takes all that follows control
    // and diff as extra. The streams must therefore be appended in this order.
    AppendLe16(seed, next.size());
    AppendLe16(seed, delta->control.size());
    AppendLe16(seed, diff.size());
    for (const Bytes* stream :
         {&std::as_const(delta->control), &diff, &std::as_const(delta->extra)}) {
      seed.insert(seed.end(), stream->begin(), stream->end());
    }
    Write("fuzz_delta", "delta" + std::to_string(++number), seed);
  }
}

void LzSeeds() {
  const Bytes old = testing::TextBytes(4096, 7);
  const Bytes next = testing::Edited(old, 8, 10);
  // This result is used as a complete stream, while the LZMA call below gives only a frame, which
  // needs its leading fields written here.
  Result<Bytes> zstd = BuildLz(old, next, 19, 1);
  Result<Bytes> lzma = LzmaFrameAfterWindow(old, next);
  if (!zstd.ok() || !lzma.ok()) fuzz::Broken("lz");
  Bytes lzmaStream;
  ByteWriter writer(lzmaStream);
  // Four varints go before the frame: 0, the old size (4096), the new size and the frame's size in
  // bytes.
  for (uint64_t field :
       {uint64_t(0), uint64_t(old.size()), uint64_t(next.size()), uint64_t(lzma->size())}) {
    writer.WriteVarint(field);
  }
  writer.WriteBytes(*lzma);
  const std::pair<const char*, const Bytes*> streams[] = {{"zstd", &*zstd}, {"lzma", &lzmaStream}};
  for (const auto& [name, stream] : streams) {
    Bytes seed;
    AppendLe16(seed, next.size());
    seed.insert(seed.end(), stream->begin(), stream->end());
    Write("fuzz_lz", name, seed);
  }
}

// Small x86-64 images, each after a shift byte.
void X64Seeds() {
  const testing::SyntheticProgram program = testing::MakeProgram(11, 12);
  const std::pair<const char*, Bytes> images[] = {
      {"pe32plus", testing::LinkPe32PlusImage(program)},
      {"elf64", testing::LinkElf64Image(program)},
      {"elf64-static", testing::LinkElf64Image(program, testing::ElfKind::kStaticExecutable)},
  };
  for (const auto& [name, image] : images) {
    // Braces make this a single byte of value 16; parentheses would make sixteen zero bytes.
    Bytes seed{16};
    seed.insert(seed.end(), image.begin(), image.end());
    Write("fuzz_x64_image", name, seed);
  }
}

void JournalSeeds() {
  Journal journal = fuzz::InterruptedRunJournal();
  Bytes plan = WriteJournalPlan(journal);
  Write("fuzz_journal", "plan", plan);
  const Bytes mark = WriteJournalCommitMark(journal.patchId);
  // The commit mark follows the plan directly, the same layout the journal target builds when it
  // writes a committed journal back.
  plan.insert(plan.end(), mark.begin(), mark.end());
  Write("fuzz_journal", "committed", plan);
}

void TextSeeds() {
  WriteText("fuzz_command_line", "paths",
            "/z \"C:\\Games\\Tilv2\\TheTilv2Update.exe\" \"C:\\Games\\Tilv2\" ");
  // Uneven spacing between the arguments, where the seed above has a trailing space instead.
  WriteText("fuzz_command_line", "short", "/z  \"a\"   \"b\"");
  // A capacity byte, then a version resource's string entry: length fields, the key, padding,
  // the value.
  Bytes resource = {40, 0x3c, 0x00, 0x0e, 0x00, 0x01, 0x00};
  AppendUtf16(resource, "ProductVersion");
  // Ends the key. The 6 bytes of fields, 28 of key and these 2 make 36, so the value starts on a
  // 4-byte boundary of the entry.
  AppendLe16(resource, 0);
  AppendUtf16(resource, "1.2.0.4");
  AppendLe16(resource, 0);
  Write("fuzz_version_text", "resource", resource);
  // The space ends the hex escape, which would otherwise take in the digit 1. The last number is
  // 2^32 + 3, too large for 32 bits.
  WriteText("fuzz_version_text", "numbers", "\x10 1.-2.+3 .4294967299");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds DIR\n";
    return 2;
  }
  gOut = argv[1];
  PatchSeeds();
  DeltaSeeds();
  LzSeeds();
  X64Seeds();
  JournalSeeds();
  TextSeeds();
  return 0;
}
