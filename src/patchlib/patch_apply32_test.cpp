// PatchApply32 loaded from the built DLL by ordinal, applying a packaged updater under Wine:
// every operation kind, a zstd payload, a delta, an lz recipe reaching far back into the old
// file, deltas with the x64 transform, long and non-ASCII paths, refusals, cancel and bad
// command lines.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/common/crc32.h"
#include "engine/format/patch_format.h"
#include "engine/format/trailer.h"
#include "engine/format/control_records.h"
#include "engine/format/x64_layout.h"
#include "engine/rebuild/delta_apply.h"
#include "engine/rebuild/x86_references.h"
#include "engine/testing/crafted_patches.h"
#include "engine/testing/synthetic_x64.h"
#include "engine/testing/win32_temp_tree.h"
#include "engine/win32/win32_file_system.h"
#include "fake_updater.h"

namespace tilv2 {
namespace {

using testing::FakeUpdater;
using testing::PutFile;
using testing::ReadTree;
using testing::TempRoot;

// "Tilv 2 zstd payload, decoded by the library. " 40 times, as zstd -19 compresses it.
const uint8_t kZstdFrame[] = {
    0x28, 0xb5, 0x2f, 0xfd, 0x60, 0x08, 0x06, 0x9d, 0x01, 0x00, 0xd2, 0x42, 0x0a, 0x10, 0xc0, 0xeb,
    0xd0, 0x2d, 0xcd, 0x12, 0xaf, 0x25, 0x89, 0xf0, 0xfc, 0x5d, 0xfb, 0xd0, 0x35, 0x4f, 0x0e, 0x9b,
    0x2e, 0xa1, 0x51, 0x67, 0x59, 0x5e, 0xf4, 0xf3, 0x87, 0xe4, 0x0d, 0x7e, 0x47, 0xf7, 0x90, 0xbf,
    0x54, 0xb3, 0x30, 0x53, 0x33, 0x02, 0x01, 0x00, 0xc5, 0x16, 0xfe, 0xaa, 0x0c};
// The sentence in ZstdText has 45 characters, and 45 * 40 = 1800. The number serves both as block
// 1's decoded size and as the length of the recipe's extent, so it must change together with the
// frame and the text.
const size_t kZstdDecodedSize = 1800;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string ZstdText() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Tilv 2 zstd payload, decoded by the library. ";
  return text;
}

// A directory chain that makes paths longer than 260 characters.
std::string DeepDirectory() {
  // Six names of 50 characters joined by five slashes make 305 characters, so the path is over 260
  // before the root is put in front of it.
  std::string path;
  for (int i = 0; i < 6; ++i) path += (i ? "/" : "") + std::string(50, char('a' + i));
  return path;
}

// A patch built by hand (the builder is release-side only): every operation kind, a zstd
// payload, a delta, a file below a path of more than 260 characters and non-ASCII names.
struct DemoPatch {
  // Keys are UTF-8 paths relative to the install root, with forward slashes. The directory lists
  // name parents before children, because InstallTree creates them in list order.
  std::map<std::string, Bytes> oldFiles, newFiles;
  std::vector<std::string> oldDirectories, newDirectories;
  Bytes data;
};

// The patch data of a manifest and the blocks it names.
Bytes PatchData(const Manifest& manifest, const Bytes& area) {
  EncodedManifest encoded;
  encoded.stored = WriteManifest(manifest);
  encoded.decodedSize = encoded.stored.size();
  MemoryReadFile blocks(area);
  struct Sink : WriteFile {
    Bytes bytes;
    Status Write(std::span<const uint8_t> data) override {
      bytes.insert(bytes.end(), data.begin(), data.end());
      return Status::kOk;
    }
    Status Flush() override { return Status::kOk; }
    Status Close() override { return Status::kOk; }
  } sink;
  EXPECT_EQ(WritePatch(encoded, blocks, sink), Status::kOk);
  return sink.bytes;
}

DemoPatch MakeDemoPatch(size_t bigSize) {
  DemoPatch demo;
  const std::string deep = DeepDirectory();
  const std::string cafe = "TLData/caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt";
  Bytes big(bigSize);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + (i >> 12));
  Bytes bigNew = big;
  for (size_t i = 0; i < bigNew.size(); i += 4096) bigNew[i] ^= 0x5A;
  demo.oldDirectories = {"TLBin", "TLData", "TLData/Res", "TLData/Res/Objects", "Old"};
  std::string prefix;
  for (size_t slash = 0; slash != std::string::npos;) {
    slash = deep.find('/', prefix.empty() ? 0 : prefix.size() + 1);
    prefix = deep.substr(0, slash);
    demo.oldDirectories.push_back(prefix);
  }
  demo.oldFiles = {{"TLBin/tilv2.exe", ToBytes("MZ old game")},
                   {"TLData/Res/Objects/objects.package", big},
                   {cafe, ToBytes("ancien caf\xc3\xa9")},
                   {"Old/gone.dat", ToBytes("gone")},
                   {deep + "/deep.dat", ToBytes("deep old")}};
  demo.newDirectories = demo.oldDirectories;
  demo.newDirectories.erase(demo.newDirectories.begin() + 4);  // "Old" goes
  demo.newDirectories.push_back("TLData/Maps");
  demo.newFiles = {{"TLBin/tilv2.exe", ToBytes("MZ new game 1022")},
                   {"TLData/Res/Objects/objects.package", bigNew},
                   {cafe, ToBytes("nouveau caf\xc3\xa9")},
                   {"TLData/Maps/intro.txt", ToBytes(ZstdText())},
                   {deep + "/deep.dat", ToBytes("deep new")}};

  // Patch data assembled by hand, as the format document lays it out: one stored block for
  // most streams and one zstd block made by another encoder.
  Manifest manifest;
  manifest.builds = {"1.0.0.1022", "1.0.0.900"};
  Bytes stored;  // block 0
  manifest.blocks = {{Codec::kStored, 0, 0}, {Codec::kZstd, sizeof(kZstdFrame), kZstdDecodedSize}};
  auto content = [&](const Bytes& bytes) {
    manifest.contents.push_back({bytes.size(), ContentHash::Of(bytes)});
    return uint32_t(manifest.contents.size() - 1);
  };
  auto inStored = [&](const Bytes& bytes) {
    StreamRef stream;
    if (!bytes.empty()) stream.extents.push_back({stored.size(), bytes.size()});
    stored.insert(stored.end(), bytes.begin(), bytes.end());
    return stream;
  };
  auto entry = [&](Operation op, const std::string& path) -> ManifestEntry& {
    ManifestEntry item;
    item.op = op;
    item.path = path;
    if (op == Operation::kFile) item.newContent = content(demo.newFiles[path]);
    if (demo.oldFiles.count(path)) item.oldContents = {content(demo.oldFiles[path])};
    manifest.entries.push_back(item);
    return manifest.entries.back();
  };
  auto whole = [](StreamRef stream) {
    return Recipe{Method::kWhole, Transform::kNone, "", 0, {stream}};
  };
  entry(Operation::kCreateDirectory, "TLData/Maps");
  for (const std::string& path : {std::string("TLBin/tilv2.exe"), cafe, deep + "/deep.dat"}) {
    ManifestEntry& file = entry(Operation::kFile, path);
    file.recipes = {whole(inStored(demo.newFiles[path]))};
  }
  ManifestEntry& added = entry(Operation::kFile, "TLData/Maps/intro.txt");
  added.recipes = {whole({1, {{0, kZstdDecodedSize}}})};
  // The big file as a delta: add everything from the old file with a sparse diff.
  ManifestEntry& patched = entry(Operation::kFile, "TLData/Res/Objects/objects.package");
  Bytes control, diff(big.size());
  for (size_t i = 0; i < diff.size(); ++i) diff[i] = uint8_t(bigNew[i] - big[i]);
  AppendControlRecords(control, std::vector<ControlRecord>{{0, big.size(), 0}});
  const Bytes diffRuns = EncodeDiffRuns(diff);
  patched.recipes = {Recipe{Method::kDelta,
                            Transform::kNone,
                            "",
                            patched.oldContents[0],
                            {inStored(control), inStored(diffRuns), StreamRef()}}};
  entry(Operation::kDeleteFile, "Old/gone.dat");
  entry(Operation::kRemoveDirectory, "Old");
  // tilv2.exe comes first in the manifest; the engine must still commit it last.
  manifest.blocks[0].storedSize = manifest.blocks[0].decodedSize = stored.size();
  Bytes area = stored;
  area.insert(area.end(), std::begin(kZstdFrame), std::end(kZstdFrame));
  demo.data = PatchData(manifest, area);
  return demo;
}

// Bytes no compressor shrinks: only matches into the old file make a frame of them small (the
// xorshift generator the frame below was made from).
Bytes NoiseBytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = uint8_t(state >> 24);
  }
  return bytes;
}

// A zstd frame of the first 256 KiB of NoiseBytes(12 MiB, 1), as zstd -19 with long-distance
// matching compresses it with those 12 MiB as its prefix: matches 12 MiB back, further than
// a frame's own window (a single-segment frame: its window is its 256 KiB).
const uint8_t kFarLzFrame[] = {0x28, 0xb5, 0x2f, 0xfd, 0xa0, 0x00, 0x00, 0x04, 0x00, 0x6c,
                               0x00, 0x00, 0x10, 0x51, 0xcc, 0x01, 0x00, 0xfb, 0xff, 0x03,
                               0x00, 0xc0, 0x3c, 0x61, 0x01, 0x4d, 0x00, 0x00, 0x08, 0x69,
                               0x01, 0x00, 0xfc, 0xff, 0x39, 0x10, 0x02};

// The same content as an LZMA frame (its properties byte, then the raw stream without its first
// byte), as the builder codes it against the whole 12 MiB: one match back to the old file's
// first byte, then the same distance again.
const uint8_t kFarLzmaFrame[] = {
    0x02, 0xbf, 0xfb, 0xbb, 0xff, 0xff, 0xdf, 0xff, 0x7f, 0xfd, 0x32, 0x52, 0xb8, 0x5d, 0xaa, 0xac,
    0x70, 0xb3, 0x48, 0xb9, 0xb0, 0xf8, 0xe7, 0x94, 0x28, 0x2a, 0xe7, 0xa7, 0x4f, 0xa8, 0x4e, 0xaa,
    0xa1, 0xc5, 0x09, 0xcd, 0x6e, 0x20, 0xdf, 0x9a, 0xf1, 0x6e, 0x81, 0xc0, 0x56, 0x19, 0x92, 0xb8,
    0xe5, 0x74, 0x30, 0x37, 0xa8, 0xd3, 0x30, 0x41, 0xbd, 0xae, 0x36, 0x60, 0x31, 0x6e, 0x70, 0x9e,
    0xa7, 0x23, 0x5f, 0xec, 0x28, 0xcb, 0x85, 0xd1, 0x95, 0x98, 0x8a, 0x7e, 0x2a, 0x91, 0xf2, 0x27,
    0x75, 0xf7, 0x19, 0xc0, 0x06, 0x98, 0x4c, 0x17, 0x4e, 0x0f, 0x80, 0x00};

// A patch of one file as an lz recipe made of one of those frames, its window the whole old
// file.
DemoPatch MakeFarLzPatch(ByteView frame) {
  DemoPatch demo;
  const std::string path = "TLData/objects.package";
  const Bytes old = NoiseBytes(12u << 20, 1);
  const Bytes next(old.begin(), old.begin() + (256u << 10));
  demo.oldDirectories = demo.newDirectories = {"TLData"};
  demo.oldFiles = {{path, old}};
  demo.newFiles = {{path, next}};
  Bytes stream;
  ByteWriter writer(stream);
  for (uint64_t field :
       {uint64_t(0), uint64_t(old.size()), uint64_t(next.size()), uint64_t(frame.size())}) {
    writer.WriteVarint(field);
  }
  writer.WriteBytes(frame);

  Manifest manifest;
  manifest.builds = {"1.0.0.1022", "1.0.0.900"};
  manifest.blocks = {{Codec::kStored, stream.size(), stream.size()}};
  manifest.contents = {{next.size(), ContentHash::Of(next)}, {old.size(), ContentHash::Of(old)}};
  ManifestEntry entry;
  entry.op = Operation::kFile;
  entry.path = path;
  entry.newContent = 0;
  entry.oldContents = {1};
  entry.recipes = {Recipe{Method::kLz, Transform::kNone, "", 1, {{0, {{0, stream.size()}}}}}};
  manifest.entries.push_back(entry);
  demo.data = PatchData(manifest, stream);
  return demo;
}

// x86-64 programs whose code moved (a function inserted in the middle), as deltas with the x64
// transform: the records copy the code before and after the new function and the data, the
// new function and the padding after the code come from the extra stream. The diff is what
// the new image holds against the old one where the references are the new image's own (the
// prediction must make them so), so only a library that predicts every reference as the
// native builder does rebuilds the files.
DemoPatch MakeX64Patch() {
  const testing::SyntheticProgram program = testing::MakeProgram(41, 400);
  const size_t at = 200;
  const testing::SyntheticProgram inserted = testing::WithInsertedFunction(program, at, 42);
  const auto bytesOf = [](const testing::SyntheticFunction& f) {
    return uint64_t(f.filler.size() + f.calls.size() * testing::kSyntheticX64CallBytes + 5);
  };
  DemoPatch demo;
  demo.oldDirectories = demo.newDirectories = {"TLBin"};
  Manifest manifest;
  manifest.builds = {"1.0.0.1022", "1.0.0.900"};
  Bytes stored;
  const auto inStored = [&](const Bytes& bytes) {
    StreamRef stream;
    if (!bytes.empty()) stream.extents.push_back({stored.size(), bytes.size()});
    stored.insert(stored.end(), bytes.begin(), bytes.end());
    return stream;
  };
  for (const bool elf : {false, true}) {
    const std::string path = elf ? "TLBin/libgame.so" : "TLBin/game64.exe";
    const Bytes old = elf ? testing::LinkElf64Image(program) : testing::LinkPe32PlusImage(program);
    const Bytes next =
        elf ? testing::LinkElf64Image(inserted) : testing::LinkPe32PlusImage(inserted);
    demo.oldFiles[path] = old;
    demo.newFiles[path] = next;
    MemoryReadFile oldFile(old), newFile(next);
    Result<PeLayout> oldLayout = ParseX64Layout(oldFile), newLayout = ParseX64Layout(newFile);
    Result<std::vector<X86Reference>> references = FindX86References(oldFile, *oldLayout);
    EXPECT_TRUE(oldLayout.ok() && newLayout.ok() && references.ok());
    if (!oldLayout.ok() || !newLayout.ok() || !references.ok()) return demo;
    const PeSection &oldText = oldLayout->sections[elf ? 1 : 0],
                    &oldData = oldLayout->sections[elf ? 2 : 1],
                    &newText = newLayout->sections[elf ? 1 : 0],
                    &newData = newLayout->sections[elf ? 2 : 1];
    uint64_t insertAt = oldText.rawOffset;
    for (size_t f = 0; f < at; ++f) insertAt += bytesOf(program.functions[f]);
    const uint64_t grown = bytesOf(inserted.functions[at]);
    const uint64_t textEnd = uint64_t(oldText.rawOffset) + oldText.extent;
    const uint64_t newTextEnd = uint64_t(newText.rawOffset) + newText.extent;
    const std::vector<ControlRecord> records = {
        {0, insertAt, grown},
        {0, textEnd - insertAt, newData.rawOffset - newTextEnd},
        {int64_t(oldData.rawOffset) - int64_t(textEnd), old.size() - oldData.rawOffset, 0}};
    Bytes predicted = old;  // the old image with its references as the new image holds them
    for (const X86Reference& reference : *references) {
      const uint64_t field = reference.Field();
      const uint64_t moved = field < insertAt  ? field
                             : field < textEnd ? field + grown
                             : field >= oldData.rawOffset
                                 ? field - oldData.rawOffset + newData.rawOffset
                                 : ~uint64_t(0);
      if (moved + 4 <= next.size()) std::copy_n(&next[moved], 4, &predicted[field]);
    }
    Bytes control, diff, extra;
    WritePeLayout(*newLayout, control);
    AppendControlRecords(control, records);
    uint64_t cursor = 0, written = 0;
    for (const ControlRecord& record : records) {
      cursor = uint64_t(int64_t(cursor) + record.seek);
      for (uint64_t i = 0; i < record.addLength; ++i) {
        diff.push_back(uint8_t(next[written + i] - predicted[cursor + i]));
      }
      cursor += record.addLength;
      written += record.addLength;
      extra.insert(extra.end(), next.begin() + ptrdiff_t(written),
                   next.begin() + ptrdiff_t(written + record.copyLength));
      written += record.copyLength;
    }
    EXPECT_EQ(written, next.size());
    ManifestEntry entry;
    entry.op = Operation::kFile;
    entry.path = path;
    manifest.contents.push_back({next.size(), ContentHash::Of(next)});
    entry.newContent = uint32_t(manifest.contents.size() - 1);
    manifest.contents.push_back({old.size(), ContentHash::Of(old)});
    entry.oldContents = {uint32_t(manifest.contents.size() - 1)};
    entry.recipes = {Recipe{Method::kDelta,
                            Transform::kX64,
                            "",
                            entry.oldContents[0],
                            {inStored(control), inStored(EncodeDiffRuns(diff)), inStored(extra)}}};
    manifest.entries.push_back(entry);
  }
  manifest.blocks = {{Codec::kStored, stored.size(), stored.size()}};
  demo.data = PatchData(manifest, stored);
  return demo;
}

void InstallTree(const std::wstring& root, const std::vector<std::string>& directories,
                 const std::map<std::string, Bytes>& files) {
  Win32FileSystem fs(root);
  for (const std::string& directory : directories) fs.MakeDirectory(directory);
  for (const auto& [path, content] : files) PutFile(fs, path, content);
}

// The shipped layout: an image, the patch data, the trailer.
void WriteUpdater(const std::wstring& path, const Bytes& data) {
  Bytes file(2048, 'M');
  // Built before anything is appended, so file.size() is still 2048, the offset at which the patch
  // data will start.
  const Bytes trailer = WriteTrailer({uint32_t(data.size()), Crc32(data), uint32_t(file.size())});
  file.insert(file.end(), data.begin(), data.end());
  file.insert(file.end(), trailer.begin(), trailer.end());
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD put = 0;
  ::WriteFile(handle, file.data(), DWORD(file.size()), &put, nullptr);
  CloseHandle(handle);
}

std::string ToCodePage(const std::wstring& text, UINT codePage) {
  // The first call has no buffer and returns the byte count. The text length is passed explicitly,
  // so neither call counts or writes a terminator.
  const int length = WideCharToMultiByte(codePage, 0, text.c_str(), int(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(size_t(length), '\0');
  WideCharToMultiByte(codePage, 0, text.c_str(), int(text.size()), out.data(), length, nullptr,
                      nullptr);
  return out;
}

// A short, ordinary path for the command line (the updater passes MAX_PATH-bounded paths).
std::wstring ShortForm(const std::wstring& longPath) { return longPath.substr(4); }

class PatchApply32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = LoadLibraryA("tilv2patch.dll");
    ASSERT_NE(library_, nullptr) << GetLastError();
    // The export is looked up by ordinal 1, not by name.
    entry_ = reinterpret_cast<PatchApply32Function>(
        reinterpret_cast<void*>(GetProcAddress(library_, MAKEINTRESOURCEA(1))));
    ASSERT_NE(entry_, nullptr);
    // The size matters to the cancel case, which needs at least 20 progress notifications while
    // this file is patched.
    demo_ = MakeDemoPatch(3u << 20);
  }
  void TearDown() override { FreeLibrary(library_); }

  // Installs the old tree in a directory whose name is not ASCII (in the OEM code page),
  // writes the updater and calls the library.
  int Run(const Bytes& data, FakeUpdater& updater,
          const std::function<void(const std::wstring&)>& tamper = {}) {
    const std::wstring directory = root_.path() + L"\\Tilv\u00e9 2";
    // An existing tree is left alone, so a second Run in the same test works on the result of the
    // first.
    if (GetFileAttributesW(directory.c_str()) == INVALID_FILE_ATTRIBUTES) {
      CreateDirectoryW(directory.c_str(), nullptr);
      InstallTree(directory, demo_.oldDirectories, demo_.oldFiles);
    }
    // Tampering comes before the snapshot, so before_ includes it and a refused run can be checked
    // by plain equality.
    if (tamper) tamper(directory);
    before_ = ReadTree(directory);
    const std::wstring updaterPath = root_.path() + L"\\updater.exe";
    WriteUpdater(updaterPath, data);
    // The two paths use different code pages, as the library decodes the first as ANSI and the
    // second as OEM. The accented directory name would come out wrong if they were swapped.
    const std::string line = "/z \"" + ToCodePage(ShortForm(updaterPath), CP_ACP) + "\" \"" +
                             ToCodePage(ShortForm(directory), CP_OEMCP) + "\" ";
    // The callback is a plain function pointer without a context argument, so it finds its
    // recorder through this static.
    FakeUpdater::current = &updater;
    const int result = entry_(line.c_str(), &FakeUpdater::Callback, 1);
    after_ = ReadTree(directory);
    return result;
  }

  std::map<std::wstring, std::string> Expected(const std::vector<std::string>& directories,
                                               const std::map<std::string, Bytes>& files) {
    // The expected tree is written to disk and read back with the same ReadTree, so both sides of
    // a comparison have the same form.
    TempRoot scratch(L"tilv2-expected-");
    InstallTree(scratch.path(), directories, files);
    return ReadTree(scratch.path());
  }

  HMODULE library_ = nullptr;
  PatchApply32Function entry_ = nullptr;
  DemoPatch demo_;
  TempRoot root_{L"tilv2-dll-"};
  std::map<std::wstring, std::string> before_, after_;
};

TEST_F(PatchApply32Test, PatchesTheInstallationAndARerunChangesNothing) {
  FakeUpdater updater;
  ASSERT_EQ(Run(demo_.data, updater), 0);
  EXPECT_EQ(after_, Expected(demo_.newDirectories, demo_.newFiles));
  ASSERT_FALSE(updater.ids.empty());
  EXPECT_EQ(updater.ids.front(), uint32_t(kPatchQueryEncoding));
  EXPECT_EQ(std::count(updater.ids.begin(), updater.ids.end(), kPatchQueryProceed), 1);
  EXPECT_EQ(std::count(updater.ids.begin(), updater.ids.end(), kPatchNotifyFatal), 0);
  EXPECT_TRUE(std::is_sorted(updater.progress.begin(), updater.progress.end()));
  EXPECT_EQ(updater.progress.back(), 32768u);
  EXPECT_NE(std::find(updater.texts.begin(), updater.texts.end(),
                      "TLData\\Res\\Objects\\objects.package"),
            updater.texts.end());

  // The directory now holds the patched tree, so before_ is the new version and the library must
  // report success without changing it.
  FakeUpdater again;
  EXPECT_EQ(Run(demo_.data, again), 0);
  EXPECT_EQ(after_, before_);
}

TEST_F(PatchApply32Test, AnLzRecipeReachesTheWholeMappedOldFile) {
  demo_ = MakeFarLzPatch(kFarLzFrame);
  FakeUpdater updater;
  ASSERT_EQ(Run(demo_.data, updater), 0);
  EXPECT_EQ(after_, Expected(demo_.newDirectories, demo_.newFiles));
  EXPECT_EQ(std::count(updater.ids.begin(), updater.ids.end(), kPatchNotifyFatal), 0);
}

TEST_F(PatchApply32Test, AnLzmaFrameReachesTheWholeMappedOldFile) {
  demo_ = MakeFarLzPatch(kFarLzmaFrame);
  FakeUpdater updater;
  ASSERT_EQ(Run(demo_.data, updater), 0);
  EXPECT_EQ(after_, Expected(demo_.newDirectories, demo_.newFiles));
  EXPECT_NE(before_, after_);  // the old content was there to rebuild from
  EXPECT_EQ(std::count(updater.ids.begin(), updater.ids.end(), kPatchNotifyFatal), 0);
}

TEST_F(PatchApply32Test, X64DeltasOfPe32PlusAndElfImagesApply) {
  demo_ = MakeX64Patch();
  ASSERT_EQ(demo_.newFiles.size(), 2u);
  FakeUpdater updater;
  ASSERT_EQ(Run(demo_.data, updater), 0);
  EXPECT_EQ(after_, Expected(demo_.newDirectories, demo_.newFiles));
  EXPECT_EQ(std::count(updater.ids.begin(), updater.ids.end(), kPatchNotifyFatal), 0);
}

TEST_F(PatchApply32Test, RefusalsAndCancelLeaveTheInstallationAsItWas) {
  const struct {
    const char* what;
    std::function<Bytes(Bytes)> data;
    std::function<void(const std::wstring&)> tamper;
    std::function<const char*(uint32_t, size_t)> reply;
    bool fatal;
  } kCases[] = {
      {"a file modified by hand", nullptr,
       [](const std::wstring& dir) {
         Win32FileSystem fs(dir);
         PutFile(fs, "TLBin/tilv2.exe", ToBytes("MZ old gamf"));
       },
       nullptr, true},
      {"one byte of the patch flipped",
       [](Bytes data) {
         data[data.size() / 2] ^= 0x01;
         return data;
       },
       nullptr, nullptr, true},
      {"cancel while the large file is patched", nullptr, nullptr,
       [](uint32_t id, size_t) -> const char* {
         static int progressAfterFileStart = 0;
         static bool inBigFile = false;
         if (id == kPatchQueryEncoding) {
           progressAfterFileStart = 0;
           inBigFile = false;
           return "ANSI";
         }
         if (id == kPatchQueryProceed) return "Y";
         if (id == kPatchNotifyStatusText) {
           inBigFile =
               std::string(FakeUpdater::current->texts.back()).find("objects") != std::string::npos;
         }
         if (id == kPatchNotifyProgress && inBigFile && ++progressAfterFileStart == 20)
           return nullptr;
         return "";
       },
       false},
      {"the player declines to proceed", nullptr, nullptr,
       [](uint32_t id, size_t) -> const char* {
         return id == kPatchQueryEncoding ? "ANSI" : id == kPatchQueryProceed ? nullptr : "";
       },
       false},
  };
  for (const auto& testCase : kCases) {
    TempRoot::RemoveTree(root_.path() + L"\\Tilv\u00e9 2");
    FakeUpdater updater;
    if (testCase.reply) updater.reply = testCase.reply;
    const Bytes data = testCase.data ? testCase.data(demo_.data) : demo_.data;
    EXPECT_NE(Run(data, updater, testCase.tamper), 0) << testCase.what;
    EXPECT_EQ(after_, before_) << testCase.what << ": also no temporaries, journal or lock";
    EXPECT_EQ(std::count(updater.ids.begin(), updater.ids.end(), kPatchNotifyFatal),
              testCase.fatal ? 1 : 0)
        << testCase.what;
    // The failure's text, for the updater's log, names the cause and the file it concerns.
    EXPECT_EQ(updater.reports.size(), testCase.fatal ? 1u : 0u) << testCase.what;
    if (testCase.tamper && testCase.fatal && updater.reports.size() == 1) {
      EXPECT_NE(updater.reports[0].find("TLBin/tilv2.exe"), std::string::npos)
          << updater.reports[0];
    }
  }
}

// Patches declaring what no builder writes. A null reply at the tenth progress notification
// stops the run whatever the patch declares: the notifications keep coming through a deletion
// of a 2^61-byte content (whose size no file has) and a file 4 GiB into a zstd block. A path
// in the form of a Windows short name is refused before anything changes.
TEST_F(PatchApply32Test, ExtremeDeclarationsStillHearTheStopAndShortNamesAreRefused) {
  Manifest shortName;
  shortName.contents = {{1, ContentHash::Of(Bytes{'x'})}};
  shortName.blocks = {{Codec::kStored, 1, 1}};
  ManifestEntry directory{Operation::kCreateDirectory, "TLBin/PROGRA~1", false, 0, {}, {}};
  ManifestEntry file{Operation::kFile, "TLBin/PROGRA~1/x", false, 0, {}, {}};
  file.recipes = {Recipe{Method::kWhole, Transform::kNone, "", 0, {StreamRef{0, {{0, 1}}}}}};
  shortName.entries = {directory, file};
  const auto stopAtTenthProgress = [](uint32_t id, size_t) -> const char* {
    static size_t progress = 0;
    if (id == kPatchQueryEncoding) {
      progress = 0;
      return "ANSI";
    }
    if (id == kPatchQueryProceed) return "Y";
    return id == kPatchNotifyProgress && ++progress == 10 ? nullptr : "";
  };
  const struct {
    const char* what;
    Bytes data;
    int expected;
    bool fatal;
  } kCases[] = {
      {"a deletion declaring 2^61 bytes",
       testing::HugeDeletionPatch("TLData/big.bin", Bytes(8u << 20, 7), "TLData/old.bin",
                                  uint64_t(1) << 61),
       int(Status::kStopped), false},
      {"a file 4 GiB into a zstd block",
       testing::FarIntoBlockPatch("TLData/far.bin", uint64_t(4) << 30), int(Status::kStopped),
       false},
      {"TLBin/PROGRA~1/x", testing::PatchDataOf(shortName, {Bytes{'x'}}), int(Status::kBadPath),
       true},
  };
  for (const auto& testCase : kCases) {
    TempRoot::RemoveTree(root_.path() + L"\\Tilv\u00e9 2");
    FakeUpdater updater;
    updater.reply = stopAtTenthProgress;
    EXPECT_EQ(Run(testCase.data, updater), testCase.expected) << testCase.what;
    EXPECT_EQ(after_, before_) << testCase.what << ": also no temporaries, journal or lock";
    EXPECT_EQ(std::count(updater.ids.begin(), updater.ids.end(), kPatchNotifyFatal),
              testCase.fatal ? 1 : 0)
        << testCase.what;
  }
}

TEST_F(PatchApply32Test, BadCommandLinesAndTrailersFailCleanly) {
  FakeUpdater updater;
  FakeUpdater::current = &updater;
  EXPECT_EQ(entry_("/z \"a\"", &FakeUpdater::Callback, 1), int(Status::kBadCommandLine));
  // The encoding query goes out before the command line is parsed, so even this failure is
  // preceded by 12.
  EXPECT_EQ(updater.ids, (std::vector<uint32_t>{12, 13}));
  // Without a callback there is nobody to notify, and the return value alone carries the error.
  EXPECT_NE(entry_("/z \"a\" \"b\" ", nullptr, 1), 0);

  Bytes noTrailer = demo_.data;
  const std::wstring path = root_.path() + L"\\plain.exe";
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD put = 0;
  ::WriteFile(handle, noTrailer.data(), DWORD(noTrailer.size()), &put, nullptr);
  CloseHandle(handle);
  const std::string line = "/z \"" + ToCodePage(ShortForm(path), CP_ACP) + "\" \"" +
                           ToCodePage(ShortForm(root_.path()), CP_OEMCP) + "\" ";
  FakeUpdater plain;
  FakeUpdater::current = &plain;
  // The trailer is looked up before the install directory is examined, so the missing trailer
  // decides the status.
  EXPECT_EQ(entry_(line.c_str(), &FakeUpdater::Callback, 1), int(Status::kBadTrailer));
}

}  // namespace
}  // namespace tilv2
