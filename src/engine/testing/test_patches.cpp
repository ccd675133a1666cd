// Test fixtures for the engine tests.
#include "test_patches.h"

#include <gtest/gtest.h>

#include <random>

namespace tilv2::testing {

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& byte : bytes) byte = uint8_t(random());
  return bytes;
}

Bytes TextBytes(size_t size, uint32_t seed) {
  static const char* kWords[] = {"alpha ", "beta ",  "gamma ", "delta\n", "tilv ",   "object ",
                                 "mesh ",  "sound ", "0x1F ",  "{ }\n",   "return ", "value; "};
  std::mt19937 random(seed);
  Bytes bytes;
  while (bytes.size() < size) {
    const char* word = kWords[random() % (sizeof(kWords) / sizeof(kWords[0]))];
    bytes.insert(bytes.end(), word, word + std::char_traits<char>::length(word));
  }
  bytes.resize(size);
  return bytes;
}

Bytes Edited(const Bytes& original, uint32_t seed, int edits) {
  std::mt19937 random(seed);
  Bytes bytes = original;
  for (int i = 0; i < edits && !bytes.empty(); ++i) {
    const size_t at = random() % bytes.size();
    switch (random() % 3) {
      case 0:
        bytes[at] = uint8_t(bytes[at] + 1 + random() % 200);
        break;
      case 1: {
        const Bytes inserted = RandomBytes(1 + random() % 64, random());
        bytes.insert(bytes.begin() + at, inserted.begin(), inserted.end());
        break;
      }
      default:
        bytes.erase(bytes.begin() + at,
                    bytes.begin() + std::min(bytes.size(), at + 1 + random() % 64));
        break;
    }
  }
  return bytes;
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TreeSnapshot SnapshotOf(const TestTree& tree) {
  TreeSnapshot snapshot;
  snapshot.directories = tree.directories;
  for (const auto& [path, content] : tree.files) snapshot.files.push_back({path, content});
  return snapshot;
}

void Install(MemoryFileSystem& fs, const TestTree& tree) {
  for (const std::string& directory : tree.directories) fs.PutDirectory(directory);
  for (const auto& [path, content] : tree.files) fs.PutFile(path, content);
}

std::map<std::string, std::string> ExpectedSnapshot(const TestTree& tree) {
  MemoryFileSystem fs;
  Install(fs, tree);
  return fs.Snapshot();
}

Bytes BuildTestPatch(const TestTree& old, const TestTree& next, unsigned threads) {
  BytesWriteFile out;
  BuildSummary summary;
  std::string problem;
  BuildOptions options;
  options.threads = threads;
  options.level = 3;  // fast: the tests check correctness, not size
  const Status status =
      BuildPatch(SnapshotOf(old), SnapshotOf(next), options, out, summary, problem, {});
  EXPECT_EQ(status, Status::kOk) << StatusName(status) << " " << problem;
  return out.bytes;
}

Bytes WriteTestPatch(const Manifest& manifest, const std::vector<std::vector<Bytes>>& payloads) {
  std::vector<std::vector<ByteView>> views;
  for (const std::vector<Bytes>& entryPayloads : payloads) {
    views.emplace_back(entryPayloads.begin(), entryPayloads.end());
  }
  BytesWriteFile out;
  EXPECT_EQ(WritePatch(manifest, views, out), Status::kOk);
  return out.bytes;
}

ManifestEntry AddEntry(std::string path, const Bytes& content) {
  ManifestEntry entry;
  entry.op = Operation::kAddFile;
  entry.path = std::move(path);
  entry.newSize = content.size();
  entry.newSha256 = Sha256::Of(content);
  PayloadRef payload;
  payload.decodedSize = content.size();
  entry.payloads = {payload};
  return entry;
}

ManifestEntry DeleteEntry(std::string path, const Bytes& old) {
  ManifestEntry entry;
  entry.op = Operation::kDeleteFile;
  entry.path = std::move(path);
  entry.oldSize = old.size();
  entry.oldSha256 = Sha256::Of(old);
  return entry;
}

void MakeDemoTrees(TestTree& old, TestTree& next) {
  const Bytes package = TextBytes(60000, 1);
  const Bytes exe = RandomBytes(12000, 2);
  old.directories = {"TLBin", "TLData", "TLData/Res", "TLData/Res/Objects", "TLData/Old"};
  old.files = {
      {"TLBin/tilv2.exe", exe},
      {"TLData/Res/Objects/objects.package", package},
      {"TLData/config.txt", ToBytes("resolution=640x480\n")},
      {"TLData/Old/legacy.dat", RandomBytes(5000, 3)},
      {"TLData/same.bin", RandomBytes(3000, 4)},
      {"readme.txt", ToBytes("The Tilv 2\n")},
  };
  next.directories = {"TLBin", "TLData", "TLData/Res", "TLData/Res/Objects", "TLData/Maps"};
  next.files = {
      {"TLBin/tilv2.exe", Edited(exe, 5)},
      {"TLData/Res/Objects/objects.package", Edited(package, 6, 20)},
      {"TLData/config.txt", ToBytes("resolution=800x600\nsound=on\n")},
      {"TLData/Maps/island.map", TextBytes(8000, 7)},
      {"TLData/same.bin", old.files["TLData/same.bin"]},
      {"readme.txt", ToBytes("The Tilv 2\n")},
      {"TLData/empty.dat", {}},
  };
}

}  // namespace tilv2::testing
