// Reader and writer of the patch container (header, manifest, block placement).
#include "engine/format/patch_format.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

#include "engine/common/crc32.h"
#include "engine/common/relative_path.h"
#include "engine/format/stream_reader.h"

namespace tilv2 {
namespace {

// Magic, version, header size, flags and the manifest's codec.
constexpr size_t kHeaderFixedBytes = 13;
// CheckDataHash and WritePatch both work through one buffer of this size, so their memory use
// doesn't grow with the patch.
constexpr size_t kHashReadChunk = 256 * 1024;
// The one bit defined in a file entry's flags byte; ReadEntry refuses an entry with any other bit
// set.
constexpr uint8_t kFallbackFlag = 0x01;

// This relies on the codec values running from 0 without gaps, with kLzma the last. A codec added
// after it is refused by both ParseHeader and ParseManifest until this bound moves.
bool KnownCodec(uint8_t codec) { return codec <= uint8_t(Codec::kLzma); }

// Applied to the blocks of the manifest and, by ParseHeader, to the manifest itself. The codec is
// tested first, so an unknown one gives kUnsupported whatever its sizes say.
Status CheckBlock(const BlockRef& block) {
  if (!KnownCodec(uint8_t(block.codec))) return Status::kUnsupported;
  if (block.decodedSize == 0) return Status::kBadPatch;  // an empty block serves no stream
  if (block.codec == Codec::kStored && block.storedSize != block.decodedSize) {
    return Status::kBadPatch;
  }
  return Status::kOk;
}

// Also used for build names. No length limit is applied here, while the readers refuse names and
// paths that are too long, so the caller has to keep to the limits.
void WritePath(ByteWriter& writer, std::string_view path) {
  writer.WriteVarint(path.size());
  writer.WriteText(path);
}

bool ReadPath(ByteReader& reader, std::string& path) {
  uint64_t length = 0;
  ByteView bytes;
  // The length is bounded before it is narrowed to size_t, so a huge varint is refused instead of
  // being cut down to a small length on a 32-bit build.
  if (!reader.ReadVarint(length) || length > kMaxRelativePathBytes ||
      !reader.ReadBytes(size_t(length), bytes)) {
    return false;
  }
  path.assign(bytes.begin(), bytes.end());
  return true;
}

// The limit is a count of contents (at most 2^22) or of blocks (at most 2^20), so the narrowing to
// 32 bits loses nothing. With a limit of 0 any index is refused.
bool ReadIndex(ByteReader& reader, uint64_t limit, uint32_t& index) {
  uint64_t value = 0;
  if (!reader.ReadVarint(value) || value >= limit) return false;
  index = uint32_t(value);
  return true;
}

// Where the previous non-empty stream of the manifest ended. A stream that begins there (the
// next stream of a block laid out stream after stream) says so in one bit instead of naming
// its block and its first gap.
struct StreamPlace {
  // With these starting values a first stream that begins at offset 0 of block 0 already counts as
  // following. Writer and reader must both start from them.
  uint32_t block = 0;
  uint64_t end = 0;
};

// Mirror of ReadStream: both have to update `place` at the same points, or a later one-bit
// reference would resolve to another position. An empty stream leaves `place` as it was.
void WriteStream(ByteWriter& writer, const StreamRef& stream, StreamPlace& place) {
  if (stream.extents.empty()) {
    writer.WriteVarint(0);
    return;
  }
  const bool follows = stream.block == place.block && stream.extents[0].offset == place.end;
  // A non-empty stream has at least one extent, so its head is at least 2 and the value 0 is free
  // to mean an empty stream. One extent that follows gives 1 << 1 | 1 = 3.
  writer.WriteVarint(stream.extents.size() << 1 | (follows ? 1 : 0));
  if (!follows) writer.WriteVarint(stream.block);
  uint64_t end = follows ? place.end : 0;
  for (const Extent& extent : stream.extents) {
    // Offsets are written as gaps from the end of the previous extent, so the extents must be in
    // order or the subtraction wraps. Extents {100, 50} and {200, 30} of a stream that doesn't
    // follow become gap 100, length 50, gap 50, length 30, and `end` finishes at 230. A following
    // stream omits its first gap, which is zero by definition.
    if (!follows || &extent != &stream.extents[0]) writer.WriteVarint(extent.offset - end);
    writer.WriteVarint(extent.length);
    end = extent.offset + extent.length;
  }
  place = {stream.block, end};
}

// Extents lie inside their block, in order, without overlap; none is empty.
Status ReadStream(ByteReader& reader, const std::vector<BlockRef>& blocks, StreamRef& stream,
                  StreamPlace& place) {
  uint64_t head = 0;
  if (!reader.ReadVarint(head)) return Status::kBadPatch;
  // The stream keeps no extents and `place` is untouched, just as WriteStream leaves it for an
  // empty stream.
  if (head == 0) return Status::kOk;
  const uint64_t count = head >> 1;
  const bool follows = (head & 1) != 0;
  // Every extent takes at least two bytes, the first of a following stream one.
  if (count == 0 || count > (reader.Remaining() + 1) / 2) return Status::kBadPatch;
  if (follows) {
    // The initial place names block 0, which doesn't exist in a manifest without blocks; without
    // this test the lookup below would read past the end of the list.
    if (place.block >= blocks.size()) return Status::kBadPatch;
    stream.block = place.block;
  } else if (!ReadIndex(reader, blocks.size(), stream.block)) {
    return Status::kBadPatch;
  }
  const uint64_t blockSize = blocks[stream.block].decodedSize;
  // The stored end was reached by an earlier stream inside this same block, or is the initial 0,
  // so it is at most `blockSize` and the subtractions below start without wrapping.
  uint64_t end = follows ? place.end : 0;
  // The count was checked against the bytes left in the input, so a short manifest can't ask for a
  // huge reservation.
  stream.extents.reserve(size_t(count));
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap = 0, length = 0;
    if ((!(follows && i == 0) && !reader.ReadVarint(gap)) || !reader.ReadVarint(length)) {
      return Status::kBadPatch;
    }
    // Written as subtractions so that no sum of input values can overflow; the gap test must come
    // first, because it keeps the last expression from wrapping. In a block of 100 bytes with
    // `end` at 60 and a gap of 10, a length of 30 is accepted and 31 is refused.
    if (length == 0 || gap > blockSize - end || length > blockSize - end - gap) {
      return Status::kBadPatch;
    }
    stream.extents.push_back({end + gap, length});
    end += gap + length;
  }
  place = {stream.block, end};
  return Status::kOk;
}

// Needs the manifest's contents and blocks already read, since indices are checked against them.
// `place` runs on from recipe to recipe and from entry to entry.
Status ReadRecipe(ByteReader& reader, const Manifest& manifest, Recipe& recipe,
                  StreamPlace& place) {
  uint8_t method = 0, transform = 0;
  if (!reader.ReadU8(method) || !reader.ReadU8(transform)) return Status::kBadPatch;
  // Both enums have a fixed underlying type, so they can hold any byte read. The switch below
  // refuses an unknown method; an unknown transform is refused later by CheckFileEntry.
  recipe.method = Method(method);
  recipe.transform = Transform(transform);
  size_t streamCount = 0;
  switch (recipe.method) {
    case Method::kCopy:
      // A copy carries neither streams nor a content index: its source is expected to hold the
      // entry's new content.
      if (!ReadPath(reader, recipe.sourcePath)) return Status::kBadPatch;
      break;
    case Method::kDelta:
    case Method::kLz:
      if (!ReadPath(reader, recipe.sourcePath) ||
          !ReadIndex(reader, manifest.contents.size(), recipe.sourceContent)) {
        return Status::kBadPatch;
      }
      // The number of streams isn't stored but follows from the method. WriteManifest writes
      // whatever `streams` holds, so a recipe to be written must have exactly 3 for a delta, 1 for
      // lz or whole, and none for a copy.
      streamCount = recipe.method == Method::kDelta ? 3 : 1;
      break;
    case Method::kWhole:
      streamCount = 1;
      break;
    default:
      return Status::kUnsupported;  // an encoding of a later version
  }
  recipe.streams.resize(streamCount);
  for (StreamRef& stream : recipe.streams) {
    if (Status s = ReadStream(reader, manifest.blocks, stream, place); s != Status::kOk) return s;
  }
  return Status::kOk;
}

// A content known by a short hash must be the only content of its size whose hash begins
// so: the applier could not tell them apart.
bool ShortHashesUnambiguous(const std::vector<ContentId>& contents) {
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, bool>> keys;
  keys.reserve(contents.size());
  for (const ContentId& content : contents) keys.push_back({content.ShortKey(), content.shortHash});
  // Sorting brings equal keys together, so comparing neighbours is enough: in a group of two or
  // more, a short hash has at least one neighbour with its key. Two full hashes that share their
  // first 8 bytes are allowed, as the rest of the hash tells them apart.
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    if (keys[i].first == keys[i + 1].first && (keys[i].second || keys[i + 1].second)) {
      return false;
    }
  }
  return true;
}

// The rules of one file entry's recipes that need the whole manifest.
Status CheckFileEntry(const ManifestEntry& entry, const Manifest& manifest) {
  // ReadEntry lets a recipe count of zero through; it is refused here. The indexing below relies
  // on ReadRecipe, which has checked the content indices and given each recipe the streams its
  // method needs.
  if (entry.recipes.empty()) return Status::kBadPatch;
  const uint64_t newSize = manifest.contents[entry.newContent].size;
  bool hasWhole = false;
  for (const Recipe& recipe : entry.recipes) {
    if (recipe.transform != Transform::kNone &&
        !(recipe.method == Method::kDelta &&
          (recipe.transform == Transform::kX86Branch || recipe.transform == Transform::kX64))) {
      return Status::kBadPatch;  // the transforms are defined for deltas only
    }
    switch (recipe.method) {
      case Method::kCopy:
        if (recipe.sourcePath.empty() || PathsEqualIgnoringCase(recipe.sourcePath, entry.path)) {
          return Status::kBadPatch;  // a copy of the path itself is no recipe
        }
        if (ValidateRelativePath(recipe.sourcePath) != Status::kOk) return Status::kBadPath;
        break;
      case Method::kDelta:
      case Method::kLz: {
        if (!recipe.sourcePath.empty() && ValidateRelativePath(recipe.sourcePath) != Status::kOk) {
          return Status::kBadPath;
        }
        // A delta from the path itself starts from one of the contents it is known to hold.
        if (recipe.sourcePath.empty() &&
            !std::binary_search(entry.oldContents.begin(), entry.oldContents.end(),
                                recipe.sourceContent)) {
          return Status::kBadPatch;
        }
        // An empty content offers nothing to refer back to, so neither a delta nor an lz recipe
        // may name one as its source.
        if (manifest.contents[recipe.sourceContent].size == 0) return Status::kBadPatch;
        if (recipe.method == Method::kLz) {
          // Each segment's header and frame are bounded by the segment's size (1.9).
          if (newSize == 0 || recipe.streams[0].Size() > LzStreamBound(newSize)) {
            return Status::kBadPatch;
          }
          break;
        }
        // Every output byte comes from the diff or the extra stream; the diff is stored as
        // runs, at most three bytes per diff byte.
        const uint64_t diff = recipe.streams[1].Size(), extra = recipe.streams[2].Size();
        // The first test keeps `newSize - extra` from wrapping. For 1000 new bytes of which 400
        // are extra, at most 600 come from the diff, so its stored runs may take up to 3 * 600 =
        // 1800 bytes.
        if (extra > newSize || diff > MaxDiffRunsSize(newSize - extra)) return Status::kBadPatch;
        // Every control record writes output, so the control stream is bounded by the output.
        const uint64_t control = recipe.streams[0].Size();
        // The division shows whether the bound fits in 64 bits; when it doesn't, no stream size
        // could exceed it and the test is skipped. For 10 new bytes the bound is 10 * 33 + 4096 =
        // 4426.
        if (newSize <= (UINT64_MAX - kControlHeadroom) / kMaxControlBytesPerNewByte &&
            control > newSize * kMaxControlBytesPerNewByte + kControlHeadroom) {
          return Status::kBadPatch;
        }
        break;
      }
      case Method::kWhole:
        // The stream is the content itself, so the sizes must be equal. An empty new file passes
        // with an empty stream, whose size is 0.
        if (recipe.streams[0].Size() != newSize) return Status::kBadPatch;
        hasWhole = true;
        break;
    }
  }
  // Replacing an unknown installed content needs a recipe that reads no source, and only a whole
  // one does. The order of the recipes doesn't matter, so this waits until the loop has seen them
  // all.
  if (entry.fallback && !hasWhole) return Status::kBadPatch;
  return Status::kOk;
}

// The minimum is 0 for a file, whose path may be new to the old builds, and 1 for a deletion,
// which needs a content to recognise the file by.
Status ReadContentList(ByteReader& reader, const Manifest& manifest, uint64_t minimum,
                       std::vector<uint32_t>& list) {
  uint64_t count = 0;
  if (!reader.ReadVarint(count) || count < minimum || count > kMaxOldContentCount) {
    return Status::kBadPatch;
  }
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t index = 0;
    if (!ReadIndex(reader, manifest.contents.size(), index)) return Status::kBadPatch;
    // The binary searches in ReadEntry and CheckFileEntry depend on this order.
    if (!list.empty() && index <= list.back()) return Status::kBadPatch;  // increasing, distinct
    list.push_back(index);
  }
  return Status::kOk;
}

// The sizes of every content the entry names, once per mention: a bound for every sum the
// applier makes of them (free space, progress).
bool AddEntrySizes(const Manifest& manifest, const ManifestEntry& entry, uint64_t& total) {
  // `total` is the caller's running sum over the whole manifest, both read and updated here.
  auto add = [&](uint32_t content) {
    return AddChecked(total, manifest.contents[content].size, total);
  };
  // After a failed addition the remaining ones are skipped; the caller then refuses the manifest,
  // so the unfinished total isn't used.
  bool ok = true;
  if (entry.op == Operation::kFile) ok = add(entry.newContent);
  for (uint32_t old : entry.oldContents) ok = ok && add(old);
  for (const Recipe& recipe : entry.recipes) {
    // Copy and whole recipes count the new content, the others their source. A file of 100 bytes
    // with an old content of 80, a delta from it and a whole recipe adds 100 + 80 + 80 + 100 =
    // 360.
    ok = ok && add(recipe.ReadsSource() ? recipe.sourceContent : entry.newContent);
  }
  return ok && total <= kMaxTotalContentSize;
}

// Fills `entry` in place, so after a failure it holds what was read so far, which RefusedPathOf
// then searches. Contents and blocks must have been read before the first entry.
Status ReadEntry(ByteReader& reader, const Manifest& manifest, ManifestEntry& entry,
                 StreamPlace& place) {
  uint8_t op = 0;
  if (!reader.ReadU8(op) || !ReadPath(reader, entry.path)) return Status::kBadPatch;
  entry.op = Operation(op);
  if (ValidateRelativePath(entry.path) != Status::kOk) return Status::kBadPath;
  switch (entry.op) {
    case Operation::kFile: {
      uint8_t flags = 0;
      uint64_t recipeCount = 0;
      if (!reader.ReadU8(flags) || (flags & ~kFallbackFlag) != 0 ||
          !ReadIndex(reader, manifest.contents.size(), entry.newContent)) {
        return Status::kBadPatch;
      }
      // What the applier writes is proven by its full hash.
      if (manifest.contents[entry.newContent].shortHash) return Status::kBadPatch;
      entry.fallback = (flags & kFallbackFlag) != 0;
      if (Status s = ReadContentList(reader, manifest, 0, entry.oldContents); s != Status::kOk) {
        return s;
      }
      if (std::binary_search(entry.oldContents.begin(), entry.oldContents.end(),
                             entry.newContent)) {
        return Status::kBadPatch;  // the new content is not an old one to replace
      }
      if (!reader.ReadVarint(recipeCount) || recipeCount > kMaxRecipeCount) {
        return Status::kBadPatch;
      }
      entry.recipes.resize(size_t(recipeCount));
      for (Recipe& recipe : entry.recipes) {
        if (Status s = ReadRecipe(reader, manifest, recipe, place); s != Status::kOk) return s;
      }
      // Called once all the recipes are read, since the fallback rule looks at them together.
      return CheckFileEntry(entry, manifest);
    }
    case Operation::kDeleteFile: {
      if (Status s = ReadContentList(reader, manifest, 1, entry.oldContents); s != Status::kOk) {
        return s;
      }
      // A file is deleted only when its full hash says it is one the old builds had.
      for (uint32_t old : entry.oldContents) {
        if (manifest.contents[old].shortHash) return Status::kBadPatch;
      }
      return Status::kOk;
    }
    // A directory entry ends after its path, so there is nothing more to read.
    case Operation::kCreateDirectory:
    case Operation::kRemoveDirectory:
      return Status::kOk;
  }
  // Reached when the byte matches none of the operations above. Unlike an unknown method, this
  // counts as a bad patch, not as an unsupported one.
  return Status::kBadPatch;
}

// The path of an entry (as far as it was read) that ValidateRelativePath refuses.
std::string RefusedPathOf(const ManifestEntry& entry) {
  // Paths are tried in the order in which ReadEntry and CheckFileEntry test them, so the one
  // returned is the one that caused kBadPath.
  if (ValidateRelativePath(entry.path) != Status::kOk) return entry.path;
  for (const Recipe& recipe : entry.recipes) {
    if (!recipe.sourcePath.empty() && ValidateRelativePath(recipe.sourcePath) != Status::kOk) {
      return recipe.sourcePath;
    }
  }
  return entry.path;
}

// Every block's decoded bytes are read up to its end by some stream: a block that declared more
// would hold bytes no reader decodes, and its coded data would never be checked to end there.
bool StreamsReachEveryBlockEnd(const Manifest& manifest) {
  std::vector<uint64_t> reach(manifest.blocks.size(), 0);
  for (const ManifestEntry& entry : manifest.entries) {
    for (const Recipe& recipe : entry.recipes) {
      for (const StreamRef& stream : recipe.streams) {
        if (stream.extents.empty()) continue;
        // Extents are in increasing order, so the last one alone gives the furthest byte the
        // stream reads.
        const Extent& last = stream.extents.back();
        reach[stream.block] = std::max(reach[stream.block], last.offset + last.length);
      }
    }
  }
  for (size_t i = 0; i < reach.size(); ++i) {
    // ReadStream keeps extents inside their block, so a difference means that the streams stop
    // short. A block that no stream names keeps a reach of 0 and fails too, because CheckBlock
    // refuses a decoded size of 0. Gaps before the end are allowed: extents 0 to 40 and 60 to 100
    // satisfy a block of 100 bytes.
    if (reach[i] != manifest.blocks[i].decodedSize) return false;
  }
  return true;
}

// Whether two of `entries` have the same path ignoring case. This runs on every manifest, of up
// to kMaxEntryCount entries, so the folded paths are first held only as hashes (a word an
// entry, not a set of strings); only the entries whose hash is met more than once (usually
// none) are compared by their folded paths.
bool HasPathTwice(std::span<const ManifestEntry> entries) {
  const auto hashOf = [](const ManifestEntry& entry) {
    return std::hash<std::string>()(FoldCase(entry.path));
  };
  std::vector<size_t> hashes(entries.size());
  std::transform(entries.begin(), entries.end(), hashes.begin(), hashOf);
  std::sort(hashes.begin(), hashes.end());
  std::vector<size_t> shared;  // increasing
  for (size_t i = 1; i < hashes.size(); ++i) {
    // The hashes are sorted, so comparing with the last one kept is enough to record a hash met
    // three or more times only once.
    if (hashes[i] == hashes[i - 1] && (shared.empty() || shared.back() != hashes[i])) {
      shared.push_back(hashes[i]);
    }
  }
  hashes = {};
  if (shared.empty()) return false;
  std::vector<std::pair<size_t, std::string>> folded;
  for (const ManifestEntry& entry : entries) {
    // The hash is computed again instead of being kept per entry; this second pass runs only when
    // some hash was met twice.
    const size_t hash = hashOf(entry);
    if (std::binary_search(shared.begin(), shared.end(), hash)) {
      folded.emplace_back(hash, FoldCase(entry.path));
    }
  }
  std::sort(folded.begin(), folded.end());
  // An equal hash alone proves nothing, since different paths can share one. Only a pair whose
  // hash and folded path are both equal counts as a repeated path.
  return std::adjacent_find(folded.begin(), folded.end()) != folded.end();
}

}  // namespace

bool ContentId::Matches(uint64_t fileSize, const ContentDigest& fileHash) const {
  // A short content has zeros after its first 8 hash bytes, so comparing further would reject the
  // very file it describes.
  const size_t compared = shortHash ? kShortHashBytes : hash.size();
  return fileSize == size && std::equal(hash.begin(), hash.begin() + compared, fileHash.begin());
}

// For a stream accepted by ReadStream the extents don't overlap and lie in one block, so the sum
// can't exceed the block's decoded size or overflow.
uint64_t StreamRef::Size() const {
  uint64_t size = 0;
  for (const Extent& extent : extents) size += extent.length;
  return size;
}

uint32_t PatchHeaderSize(uint64_t manifestStoredSize, uint64_t manifestDecodedSize,
                         uint64_t blockAreaSize) {
  // The total size is one of the varints: grow the header until the total it states fits.
  uint32_t size = kMinPatchHeaderSize;
  // Growing the header can only lengthen the total's varint, so the loop settles. With 60 stored
  // and 100 decoded manifest bytes and a block area of 32, size 36 gives a total of 128, which
  // needs a two-byte varint; size 37 then gives 129, which still fits. The result has to be exact,
  // because ParseHeader refuses spare bytes in the header.
  for (;;) {
    const uint64_t total = size + manifestStoredSize + blockAreaSize;
    const uint32_t needed =
        uint32_t(kHeaderFixedBytes + VarintSize(total) + VarintSize(manifestStoredSize) +
                 VarintSize(manifestDecodedSize) + kDataHashBytes + 4);
    if (needed <= size) return size;
    size = needed;
  }
}

DataHash DataHashOf(const Sha256Digest& digest) {
  DataHash hash;
  std::copy_n(digest.begin(), hash.size(), hash.begin());
  return hash;
}

Sha256Digest JournalPatchId(const PatchHeader& header) {
  // The braces zero the whole digest, including the 16 bytes that the shorter data hash doesn't
  // reach.
  Sha256Digest id{};
  std::copy(header.dataHash.begin(), header.dataHash.end(), id.begin());
  return id;
}

// The manifest's two sizes and the block area's size must be set beforehand, and each offset
// builds on the one before it. Sizes of 60 stored, 100 decoded and 32 for the area give a manifest
// at 37, a block area at 97 and a total of 129.
PatchHeader PlacedHeader(PatchHeader header) {
  header.manifestOffset =
      PatchHeaderSize(header.manifestStoredSize, header.manifestDecodedSize, header.blockAreaSize);
  header.blockAreaOffset = header.manifestOffset + header.manifestStoredSize;
  header.totalSize = header.blockAreaOffset + header.blockAreaSize;
  return header;
}

// Expects a header that went through PlacedHeader and already has its data hash. The fields before
// the varints have fixed positions, which ParseHeader reads by index.
Bytes WriteHeader(const PatchHeader& header) {
  Bytes out;
  ByteWriter writer(out);
  writer.WriteBytes(kPatchMagic);
  writer.WriteU16(header.formatVersion);
  // One byte is enough: the largest header is 13 + 30 + 16 + 4 = 63 bytes.
  writer.WriteU8(uint8_t(header.manifestOffset));
  writer.WriteU8(0);  // flags
  writer.WriteU8(uint8_t(header.manifestCodec));
  writer.WriteVarint(header.totalSize);
  writer.WriteVarint(header.manifestStoredSize);
  writer.WriteVarint(header.manifestDecodedSize);
  writer.WriteBytes(header.dataHash);
  // The checksum is computed before its own four bytes are appended, so it covers everything ahead
  // of them, as ParseHeader expects.
  writer.WriteU32(Crc32(out));
  return out;
}

Result<PatchHeader> ParseHeader(ByteView bytes, uint64_t dataSize) {
  if (bytes.size() < sizeof(kPatchMagic) + 2 ||
      std::memcmp(bytes.data(), kPatchMagic, sizeof(kPatchMagic)) != 0) {
    return Status::kBadPatch;
  }
  PatchHeader header;
  header.formatVersion = LoadLe16(&bytes[sizeof(kPatchMagic)]);
  // Another version's header may be laid out differently: nothing more of it is read.
  if (header.formatVersion != kPatchFormatVersion) return Status::kUnsupported;
  // Up to here only the magic and version, 10 bytes, were known to be present; bytes 10 to 12 are
  // read next.
  if (bytes.size() < kHeaderFixedBytes) return Status::kBadPatch;
  const uint32_t headerSize = bytes[10];
  if (headerSize < kMinPatchHeaderSize || headerSize > kMaxPatchHeaderSize ||
      headerSize > bytes.size()) {
    return Status::kBadPatch;
  }
  const ByteView crcd = bytes.first(headerSize - 4);
  if (LoadLe32(&bytes[headerSize - 4]) != Crc32(crcd)) return Status::kChecksumMismatch;
  // Tested after the CRC, so a damaged flags byte is reported as a checksum mismatch and not as an
  // unsupported patch.
  if (bytes[11] != 0) return Status::kUnsupported;  // flags: none is defined
  header.manifestCodec = Codec(bytes[12]);
  // The reader sees only the bytes between the fixed fields and the CRC, and the AtEnd test below
  // makes the varints and the hash fill them exactly.
  ByteReader reader(crcd.subspan(kHeaderFixedBytes));
  if (!reader.ReadVarint(header.totalSize) || !reader.ReadVarint(header.manifestStoredSize) ||
      !reader.ReadVarint(header.manifestDecodedSize) || !reader.ReadInto(header.dataHash) ||
      !reader.AtEnd()) {
    return Status::kBadPatch;
  }
  header.manifestOffset = headerSize;
  // The manifest is described as a block of its own, so the rules for codecs and sizes apply to it
  // unchanged.
  const BlockRef manifestBlock{header.manifestCodec, header.manifestStoredSize,
                               header.manifestDecodedSize, header.manifestOffset};
  if (Status s = CheckBlock(manifestBlock); s != Status::kOk) return s;
  // The sections follow each other without gaps and end exactly at the end of the data.
  if (header.totalSize != dataSize || header.manifestStoredSize > kMaxManifestSize ||
      header.manifestDecodedSize > kMaxManifestSize ||
      header.manifestStoredSize > dataSize - headerSize) {
    return Status::kBadPatch;
  }
  header.blockAreaOffset = header.manifestOffset + header.manifestStoredSize;
  // Whatever follows the manifest is the block area, which may be empty; ParseManifest later
  // requires the blocks to fill it exactly.
  header.blockAreaSize = dataSize - header.blockAreaOffset;
  return header;
}

Result<PatchHeader> ReadHeader(ReadFile& data) {
  // The header's size isn't known before it is read, so the largest possible one is fetched in a
  // single read. Bytes beyond the real header are ignored by ParseHeader.
  Bytes bytes(size_t(std::min<uint64_t>(data.Size(), kMaxPatchHeaderSize)));
  if (Status status = data.ReadAt(0, bytes); status != Status::kOk) return status;
  return ParseHeader(bytes, data.Size());
}

// Builds, contents, blocks and entries are written in this order so that ParseManifest can check
// each index as it meets it. None of the format's rules is checked here: a manifest that breaks
// them is written as it is.
Bytes WriteManifest(const Manifest& manifest) {
  Bytes out;
  ByteWriter writer(out);
  writer.WriteVarint(manifest.builds.size());
  for (const std::string& name : manifest.builds) WritePath(writer, name);
  writer.WriteVarint(manifest.contents.size());
  for (const ContentId& content : manifest.contents) {
    // The low bit carries the hash form: a size of 1000 with a short hash is stored as 2001. The
    // shift leaves 63 bits for the size.
    writer.WriteVarint(content.size << 1 | (content.shortHash ? 1 : 0));
    writer.WriteBytes(
        ByteView(content.hash).first(content.shortHash ? kShortHashBytes : content.hash.size()));
  }
  writer.WriteVarint(manifest.blocks.size());
  for (const BlockRef& block : manifest.blocks) {
    writer.WriteU8(uint8_t(block.codec));
    writer.WriteVarint(block.storedSize);
    writer.WriteVarint(block.decodedSize);
  }
  writer.WriteVarint(manifest.entries.size());
  // One place serves the whole manifest, so a stream can follow one from an earlier entry. The
  // entries must therefore be read back in the order they were written.
  StreamPlace place;
  for (const ManifestEntry& entry : manifest.entries) {
    writer.WriteU8(uint8_t(entry.op));
    WritePath(writer, entry.path);
    auto writeList = [&](const std::vector<uint32_t>& list) {
      writer.WriteVarint(list.size());
      for (uint32_t index : list) writer.WriteVarint(index);
    };
    if (entry.op == Operation::kDeleteFile) writeList(entry.oldContents);
    // Directories and deletions are complete at this point; what follows belongs to files only.
    if (entry.op != Operation::kFile) continue;
    writer.WriteU8(entry.fallback ? kFallbackFlag : 0);
    writer.WriteVarint(entry.newContent);
    writeList(entry.oldContents);
    writer.WriteVarint(entry.recipes.size());
    for (const Recipe& recipe : entry.recipes) {
      writer.WriteU8(uint8_t(recipe.method));
      writer.WriteU8(uint8_t(recipe.transform));
      // A whole recipe reads no installed file, so it stores neither a path nor a content index.
      if (recipe.method == Method::kCopy || recipe.ReadsSource()) {
        WritePath(writer, recipe.sourcePath);
      }
      if (recipe.ReadsSource()) writer.WriteVarint(recipe.sourceContent);
      for (const StreamRef& stream : recipe.streams) WriteStream(writer, stream, place);
    }
  }
  return out;
}

Result<Manifest> ParseManifest(ByteView decoded, const PatchHeader& header,
                               std::string* refusedPath) {
  ByteReader reader(decoded);
  Manifest manifest;
  uint64_t count = 0;
  if (!reader.ReadVarint(count) || count == 0 || count > kMaxBuildCount) return Status::kBadPatch;
  manifest.builds.resize(size_t(count));
  for (std::string& name : manifest.builds) {
    uint64_t length = 0;
    ByteView bytes;
    if (!reader.ReadVarint(length) || length > kMaxBuildNameBytes ||
        !reader.ReadBytes(size_t(length), bytes)) {
      return Status::kBadPatch;
    }
    // Names are for people: printable, no control characters.
    if (std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b < 0x20 || b == 0x7f; })) {
      return Status::kBadPatch;
    }
    name.assign(bytes.begin(), bytes.end());
  }

  if (!reader.ReadVarint(count) || count > kMaxContentCount ||
      count > reader.Remaining() / (1 + kShortHashBytes)) {
    return Status::kBadPatch;
  }
  // The count was held against the bytes left, at 9 or more per content, so the allocation stays
  // in proportion to the input.
  manifest.contents.resize(size_t(count));
  for (ContentId& content : manifest.contents) {
    uint64_t sizeAndForm = 0;
    ByteView hash;
    if (!reader.ReadVarint(sizeAndForm)) return Status::kBadPatch;
    content.size = sizeAndForm >> 1;
    content.shortHash = (sizeAndForm & 1) != 0;
    if (!reader.ReadBytes(content.shortHash ? kShortHashBytes : content.hash.size(), hash)) {
      return Status::kBadPatch;
    }
    // A short hash fills the first 8 bytes only; the rest keep the zeros they were initialised
    // with.
    std::copy(hash.begin(), hash.end(), content.hash.begin());
  }
  if (!ShortHashesUnambiguous(manifest.contents)) return Status::kBadPatch;

  if (!reader.ReadVarint(count) || count > kMaxBlockCount || count > reader.Remaining() / 3) {
    return Status::kBadPatch;
  }
  manifest.blocks.resize(size_t(count));
  uint64_t offset = header.blockAreaOffset;
  const uint64_t areaEnd = header.blockAreaOffset + header.blockAreaSize;
  for (BlockRef& block : manifest.blocks) {
    uint8_t codec = 0;
    if (!reader.ReadU8(codec) || !reader.ReadVarint(block.storedSize) ||
        !reader.ReadVarint(block.decodedSize)) {
      return Status::kBadPatch;
    }
    block.codec = Codec(codec);
    if (Status s = CheckBlock(block); s != Status::kOk) return s;
    // `offset` doesn't pass `areaEnd`, so the subtraction can't wrap. In an area from 97 to 129,
    // blocks of 20 and 12 stored bytes are placed at 97 and 117 and end exactly at 129.
    if (block.storedSize > areaEnd - offset) return Status::kBadPatch;
    block.offset = offset;
    offset += block.storedSize;
  }
  if (offset != areaEnd) return Status::kBadPatch;  // the blocks fill the area exactly

  if (!reader.ReadVarint(count) || count > kMaxEntryCount || count > reader.Remaining() / 3) {
    return Status::kBadPatch;
  }
  manifest.entries.resize(size_t(count));
  uint64_t contentSize = 0;
  StreamPlace place;
  for (size_t i = 0; i < manifest.entries.size(); ++i) {
    ManifestEntry& entry = manifest.entries[i];
    Status s = ReadEntry(reader, manifest, entry, place);
    // Added only once the entry was accepted, because its content indices are used unchecked
    // there.
    if (s == Status::kOk && !AddEntrySizes(manifest, entry, contentSize)) s = Status::kBadPatch;
    if (s != Status::kOk) {
      // A path named twice before the entry refused is what the reader meets first.
      if (HasPathTwice(std::span(manifest.entries).first(i))) return Status::kBadPatch;
      if (s == Status::kBadPath && refusedPath) *refusedPath = RefusedPathOf(entry);
      return s;
    }
  }
  // Looked for once after the loop, not entry by entry, so that the sort is paid for a single time
  // on a good manifest.
  if (HasPathTwice(manifest.entries)) return Status::kBadPatch;
  if (!reader.AtEnd()) return Status::kBadPatch;
  // Has to wait for the last entry, since any entry's streams may be the ones that reach the end
  // of a block.
  if (!StreamsReachEveryBlockEnd(manifest)) return Status::kBadPatch;
  return manifest;
}

Result<Manifest> ReadManifest(ReadFile& data, const PatchHeader& header, std::string* refusedPath) {
  const BlockRef block{header.manifestCodec, header.manifestStoredSize, header.manifestDecodedSize,
                       header.manifestOffset};
  StreamRef whole;
  whole.extents.push_back({0, block.decodedSize});
  // ParseHeader limits the decoded size to 16 MiB, which bounds this allocation for a header that
  // came from it.
  Bytes decoded(size_t(block.decodedSize));
  StreamReader reader(data, block, whole);
  if (Status s = reader.Read(decoded); s != Status::kOk) return s;
  if (Status s = reader.Finish(); s != Status::kOk) return s;
  return ParseManifest(decoded, header, refusedPath);
}

Result<PatchIndex> ReadPatchIndex(ReadFile& data) {
  Result<PatchHeader> header = ReadHeader(data);
  if (!header.ok()) return header.status();
  // Neither a refused path nor the state of the data hash is reported to the caller; CheckDataHash
  // remains a separate step.
  Result<Manifest> manifest = ReadManifest(data, *header);
  if (!manifest.ok()) return manifest.status();
  return PatchIndex{*header, std::move(*manifest)};
}

Status CheckDataHash(ReadFile& data, const PatchHeader& header,
                     const std::function<bool(uint64_t bytes)>& onBytes) {
  // The header may have been read earlier, so its total is compared with the data as it is now.
  // This keeps the reads below within the data's size.
  if (data.Size() != header.totalSize || header.totalSize < header.manifestOffset) {
    return Status::kBadPatch;
  }
  Bytes buffer(kHashReadChunk);
  Sha256 hash;
  // Hashing starts after the header, which holds the hash itself and is covered by its own CRC.
  for (uint64_t done = header.manifestOffset; done < header.totalSize;) {
    const size_t take = size_t(std::min<uint64_t>(buffer.size(), header.totalSize - done));
    std::span<uint8_t> chunk(buffer.data(), take);
    if (Status status = data.ReadAt(done, chunk); status != Status::kOk) return status;
    hash.Update(chunk);
    done += take;
    // The callback gets the size of this chunk, not the running total: 600 KiB of data gives calls
    // of 256, 256 and 88 KiB. A false return on the last chunk still yields kStopped, without a
    // comparison.
    if (onBytes && !onBytes(take)) return Status::kStopped;
  }
  return DataHashOf(hash.Finish()) == header.dataHash ? Status::kOk : Status::kChecksumMismatch;
}

Status WritePatch(const EncodedManifest& manifest, ReadFile& blockArea, WriteFile& out,
                  PatchHeader* writtenHeader) {
  if (manifest.stored.size() > kMaxManifestSize || manifest.decodedSize > kMaxManifestSize) {
    return Status::kUnsupported;  // a reader would refuse it
  }
  PatchHeader header;
  header.manifestStoredSize = manifest.stored.size();
  header.manifestDecodedSize = manifest.decodedSize;
  header.manifestCodec = manifest.codec;
  // The size is taken from the file and not compared with the blocks in the manifest; if the two
  // disagree, ParseManifest refuses the resulting patch.
  header.blockAreaSize = blockArea.Size();
  // The sizes above must be set first, since the offsets and the total are derived from them.
  header = PlacedHeader(header);

  Bytes buffer(kHashReadChunk);
  // Visits the block area in order, for the hash and then for the copy.
  auto eachChunk = [&](const std::function<Status(ByteView)>& visit) {
    for (uint64_t done = 0; done < blockArea.Size();) {
      const size_t take = size_t(std::min<uint64_t>(buffer.size(), blockArea.Size() - done));
      // The view points into the shared buffer and is overwritten by the next read, so a visitor
      // must use it before it returns.
      std::span<uint8_t> chunk(buffer.data(), take);
      if (Status s = blockArea.ReadAt(done, chunk); s != Status::kOk) return s;
      if (Status s = visit(chunk); s != Status::kOk) return s;
      done += take;
    }
    return Status::kOk;
  };
  Sha256 hash;
  // The manifest is hashed before the block area because that is their order in the output;
  // CheckDataHash reads the bytes straight through and has to arrive at the same digest.
  hash.Update(manifest.stored);
  if (Status s = eachChunk([&](ByteView chunk) {
        hash.Update(chunk);
        return Status::kOk;
      });
      s != Status::kOk) {
    return s;
  }
  // The header comes first in the output yet holds a hash of all that follows, hence the full pass
  // over the block area before the first write. `out` is then written strictly front to back.
  header.dataHash = DataHashOf(hash.Finish());
  if (Status s = out.Write(WriteHeader(header)); s != Status::kOk) return s;
  if (Status s = out.Write(manifest.stored); s != Status::kOk) return s;
  if (Status s = eachChunk([&](ByteView chunk) { return out.Write(chunk); }); s != Status::kOk) {
    return s;
  }
  // Set only after the last write succeeded. On an earlier failure it is left untouched, and
  // nothing here undoes what was already written to `out`.
  if (writtenHeader) *writtenHeader = header;
  return Status::kOk;
}

// The three name functions return views of string literals, so the result stays valid without an
// owner.
std::string_view OperationName(Operation op) {
  switch (op) {
    case Operation::kFile:
      return "file";
    case Operation::kDeleteFile:
      return "delete";
    case Operation::kCreateDirectory:
      return "mkdir";
    case Operation::kRemoveDirectory:
      return "rmdir";
  }
  // An enum made from a raw byte can hold a value outside the list; it ends up here instead of
  // running off the end of the function.
  return "unknown";
}

std::string_view CodecName(Codec codec) {
  switch (codec) {
    case Codec::kStored:
      return "stored";
    case Codec::kZstd:
      return "zstd";
    case Codec::kLzma2:
      return "lzma2";
    case Codec::kLzma:
      return "lzma";
  }
  return "?";
}

std::string_view MethodName(Method method) {
  switch (method) {
    case Method::kCopy:
      return "copy";
    case Method::kDelta:
      return "delta";
    case Method::kLz:
      return "lz";
    case Method::kWhole:
      return "whole";
  }
  return "unknown";
}

}  // namespace tilv2
