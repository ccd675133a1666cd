// Hand-made patch data for the applier's tests.
#include "engine/testing/crafted_patches.h"

#include <algorithm>
#include <string>

#include "engine/common/byte_io.h"

namespace tilv2::testing {
namespace {

// A file entry whose one recipe is the whole content, in `stream`.
ManifestEntry WholeFile(const std::string& path, uint32_t content, const StreamRef& stream) {
  // `content` is an index into the manifest's contents, and `stream` names a block and the ranges
  // of its decoded bytes. An empty file passes a default stream, as it has no bytes to take from a
  // block.
  ManifestEntry entry;
  entry.op = Operation::kFile;
  entry.path = path;
  entry.newContent = content;
  entry.recipes = {Recipe{Method::kWhole, Transform::kNone, "", 0, {stream}}};
  return entry;
}

// Collects what WritePatch writes in memory. Flush and Close have nothing left to do, since the
// bytes are in place once Write returns.
class BytesSink final : public WriteFile {
 public:
  Status Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Status::kOk;
  }
  Status Flush() override { return Status::kOk; }
  Status Close() override { return Status::kOk; }
  Bytes bytes;
};

}  // namespace

Bytes PatchDataOf(const Manifest& manifest, const std::vector<Bytes>& blocks) {
  // A copy, so that the build names can be filled in for callers that gave none while their
  // manifest stays as it was.
  Manifest written = manifest;
  if (written.builds.empty()) written.builds = {"new", "old"};
  EncodedManifest encoded;
  encoded.stored = WriteManifest(written);
  // The manifest goes in uncompressed, so both sizes are the length of the same bytes.
  encoded.decodedSize = encoded.stored.size();
  Bytes area;
  // The blocks are joined without gaps, so their order and lengths have to match manifest.blocks.
  for (const Bytes& block : blocks) area.insert(area.end(), block.begin(), block.end());
  MemoryReadFile areaFile(area);
  BytesSink out;
  // A manifest or patch that cannot be written comes back as empty bytes, which the callers test
  // for instead of a status.
  if (WritePatch(encoded, areaFile, out) != Status::kOk) return {};
  return out.bytes;
}

Bytes ZstdOfZeros(uint64_t size) {
  constexpr uint64_t kRunBlock = 128 * 1024;  // the largest block a zstd frame may hold
  Bytes frame;
  ByteWriter writer(frame);
  writer.WriteU32(0xFD2FB528);  // magic
  writer.WriteU8(0x00);         // no content size, no checksum, no dictionary
  // The upper five bits, 7, give 2^(10+7) = 131072 bytes and the lower three add nothing. The
  // window thus equals kRunBlock; a smaller one would make the full runs too long for the frame.
  writer.WriteU8(0x38);         // window descriptor: 2^17 bytes
  // `size` has to be above zero, because the bit that ends the frame is set on the last run
  // written here. 200000 bytes take two runs, 131072 and 68928.
  for (uint64_t done = 0; done < size;) {
    const uint64_t run = std::min(kRunBlock, size - done);
    done += run;
    // Block header, 3 bytes: last-block bit, type 1 (a run of one byte), the run's length.
    const uint32_t header = uint32_t(run << 3) | (1u << 1) | (done == size ? 1u : 0u);
    // The header goes out low byte first. A full run that is not the last has 131072 * 8 + 2 =
    // 0x100002, written as 02 00 10.
    writer.WriteU8(uint8_t(header));
    writer.WriteU8(uint8_t(header >> 8));
    writer.WriteU8(uint8_t(header >> 16));
    writer.WriteU8(0x00);  // the byte repeated
  }
  return frame;
}

Bytes HugeDeletionPatch(const std::string& added, const Bytes& content, const std::string& deleted,
                        uint64_t declaredOldSize) {
  Manifest manifest;
  // Content 0 is the added file and content 1 the deleted one. The hash of the latter is of three
  // arbitrary bytes, unrelated to the declared size.
  manifest.contents = {{content.size(), ContentHash::Of(content)},
                       {declaredOldSize, ContentHash::Of(Bytes{1, 2, 3})}};
  std::vector<Bytes> blocks;
  StreamRef stream;
  // Empty content gets no block at all, and the entry keeps the default stream.
  if (!content.empty()) {
    manifest.blocks.push_back({Codec::kStored, content.size(), content.size()});
    blocks.push_back(content);
    stream = {0, {{0, content.size()}}};
  }
  manifest.entries.push_back(WholeFile(added, 0, stream));
  ManifestEntry deletion;
  deletion.op = Operation::kDeleteFile;
  deletion.path = deleted;
  deletion.oldContents = {1};
  manifest.entries.push_back(deletion);
  return PatchDataOf(manifest, blocks);
}

Bytes FarIntoBlockPatch(const std::string& path, uint64_t blockSize, uint64_t fileSize) {
  Manifest manifest;
  // The hash is taken over real zeros, so `fileSize` bytes are held in memory here, while the
  // large block exists only in its compressed form.
  manifest.contents = {{fileSize, ContentHash::Of(Bytes(size_t(fileSize), 0))}};
  Bytes frame = ZstdOfZeros(blockSize);
  manifest.blocks = {{Codec::kZstd, frame.size(), blockSize}};
  // The range starts at blockSize - fileSize, so the file may not be larger than the block. For a
  // block of 1048576 bytes and a file of 1, it is the single byte at 1048575.
  manifest.entries.push_back(WholeFile(path, 0, {0, {{blockSize - fileSize, fileSize}}}));
  return PatchDataOf(manifest, {frame});
}

Bytes ManyEmptyFilesPatch(uint32_t files, uint32_t folders) {
  Manifest manifest;
  // One content of zero bytes serves all the files, which refer to it by index 0.
  manifest.contents = {{0, ContentHash::Of(Bytes{})}};
  manifest.entries.reserve(size_t(files) + folders);
  for (uint32_t folder = 0; folder < folders; ++folder) {
    ManifestEntry& entry = manifest.entries.emplace_back();
    entry.op = Operation::kCreateDirectory;
    entry.path = 'd';
    entry.path += std::to_string(folder);
  }
  for (uint32_t file = 0; file < files; ++file) {
    // Appended a piece at a time: g++ 12 at -O2 takes a chain of + for overlapping copies.
    std::string path(1, 'd');
    // Spreads the files in turn, so `folders` must not be zero when there are files. Five files in
    // two folders give d0/f0, d1/f1, d0/f2, d1/f3 and d0/f4.
    path += std::to_string(file % folders);
    path += "/f";
    path += std::to_string(file);
    manifest.entries.push_back(WholeFile(path, 0, {}));
  }
  return PatchDataOf(manifest, {});
}

Bytes ManyRemovalsPatch(uint32_t removals) {
  Manifest manifest;
  const Bytes content = {'n', 'e', 'w'};
  manifest.contents = {{content.size(), ContentHash::Of(content)}};
  manifest.blocks = {{Codec::kStored, content.size(), content.size()}};
  manifest.entries.reserve(size_t(removals) + 1);
  manifest.entries.push_back(WholeFile("f.txt", 0, {0, {{0, content.size()}}}));
  for (uint32_t i = 0; i < removals; ++i) {
    ManifestEntry& entry = manifest.entries.emplace_back();
    entry.op = Operation::kRemoveDirectory;
    // The large base keeps each name at 13 digits for any 32-bit count, so the names also sort as
    // text in the order they are made.
    entry.path = std::to_string(uint64_t(1000000000000) + i);
  }
  return PatchDataOf(manifest, {content});
}

}  // namespace tilv2::testing
