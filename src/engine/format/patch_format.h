// The patch data container: header, manifest and blocks, as docs/patch-format.md defines
// them. Every reader here has a mirror writer; the reader checks every rule of the format
// and returns kBadPatch, kChecksumMismatch or kUnsupported instead of trusting its input.
//
// A patch serves several old builds at once: for every file of the new build the manifest
// lists the contents the path held in the old builds and a set of recipes, each of which
// rebuilds the new content from something an installation may hold (another installed file
// with the new content, an old content to apply a delta to, or nothing at all). The coded
// bytes live in blocks; a recipe's streams are extents of a block's decoded bytes, so the
// streams of several recipes (and of several small files) share one compression context.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/byte_io.h"
#include "engine/common/content_digest.h"
#include "engine/common/file_system.h"
#include "engine/common/result.h"
#include "engine/common/sha256.h"

namespace tilv2 {

inline constexpr uint8_t kPatchMagic[8] = {'T', 'L', 'V', '2', 'P', 'T', 'C', 'H'};
inline constexpr uint16_t kPatchFormatVersion = 9;
// The header holds the first kDataHashBytes bytes of the data's SHA-256. A damaged patch is
// caught with certainty all the same (a miss has odds of 2^-128), and every file the applier
// writes is still proven by its full content hash in the manifest.
inline constexpr size_t kDataHashBytes = 16;
using DataHash = std::array<uint8_t, kDataHashBytes>;
// The header's size follows from its three varints: magic, version, size, flags and codec
// (13 bytes), the varints, the data hash and the CRC.
inline constexpr uint32_t kMinPatchHeaderSize = 13 + 3 + kDataHashBytes + 4;
inline constexpr uint32_t kMaxPatchHeaderSize = 13 + 30 + kDataHashBytes + 4;
inline constexpr uint64_t kMaxManifestSize = 16u << 20;  // stored and decoded
inline constexpr uint32_t kMaxEntryCount = 1u << 20;
inline constexpr uint32_t kMaxContentCount = 1u << 22;
inline constexpr uint32_t kMaxBlockCount = 1u << 20;
inline constexpr uint32_t kMaxBuildCount = 255;
inline constexpr uint32_t kMaxBuildNameBytes = 255;
inline constexpr uint32_t kMaxRecipeCount = 255;
inline constexpr uint32_t kMaxOldContentCount = 255;
// A zstd block's frame window may not exceed this; the applier's memory rests on it.
inline constexpr int kMaxWindowLog = 23;
// An lz recipe cuts the new content into segments, each one zstd frame whose window (at most
// 2^kMaxWindowLog) is preceded by a window of the source content of at most kMaxLzWindow
// bytes, or one LZMA frame whose dictionary is that window followed by the segment. Every
// segment but the last is at least kMinLzSegment bytes long.
//
// The applier maps the source file where its file layer can (no private memory; address space
// in a 32-bit process, and 32 MiB with a frame of at most 8 MiB keeps every match distance
// below 2^26, which zstd decodes on 32 bits without its long-offset path), else reads the
// window into memory.
inline constexpr uint64_t kMaxLzWindow = uint64_t(1) << 25;
inline constexpr uint64_t kMinLzSegment = 1u << 20;
// A segment coded as an LZMA frame (its dictionary: the source window, then the segment's
// output, which the applier holds whole) is at most this long.
inline constexpr uint64_t kMaxLzmaLzSegment = uint64_t(1) << 24;
// A segment's frame is at most this long (above zstd's bound for the segment).
constexpr uint64_t LzFrameBound(uint64_t segment) { return segment + (segment >> 7) + 4096; }
// An lz stream's size at most: per segment, four varints and a frame.
constexpr uint64_t LzStreamBound(uint64_t newSize) {
  return LzFrameBound(newSize) + (newSize / kMinLzSegment + 1) * (40 + 4096);
}
// The sizes of the contents every entry names, added up once per mention: every sum the
// applier makes of them (free space, progress) then fits in 64 bits.
inline constexpr uint64_t kMaxTotalContentSize = uint64_t(1) << 62;
// A control record is three varints of at most 10 bytes, its group's count (control_records.h)
// at most 3 bytes more, and each record writes at least one byte: a delta's decoded control
// stream holds at most this many bytes per byte of new content, and the headroom, which holds
// the x86 transform's layout (at most 7 + 96 x 20 bytes).
inline constexpr uint64_t kMaxControlBytesPerNewByte = 33;
inline constexpr uint64_t kControlHeadroom = 4096;

// A delta's diff stream is stored as runs of zeros and of bytes as they are (delta_apply.h),
// each run two varints and its bytes, and each run yields at least one diff byte: at most
// three stored bytes per diff byte.
constexpr uint64_t MaxDiffRunsSize(uint64_t diffBytes) { return 3 * diffBytes; }

enum class Operation : uint8_t {
  kFile = 1,  // a file of the new build: make the path hold the new content
  kDeleteFile = 2,
  kCreateDirectory = 3,
  kRemoveDirectory = 4,
};

enum class Method : uint8_t {
  kCopy = 1,   // the new content is already installed under another path
  kDelta = 2,  // control, diff and extra streams against an installed old content
  kWhole = 3,  // the whole new content
  kLz = 4,     // zstd frames that refer back into windows of an installed old content
};

enum class Codec : uint8_t { kStored = 0, kZstd = 1, kLzma2 = 2, kLzma = 3 };
// kX86Branch: 32-bit PE images; kX64: x86-64 PE32+ and ELF images (deltas only).
enum class Transform : uint8_t { kNone = 0, kX86Branch = 1, kX64 = 2 };

// A content by its size and content hash (XXH3-128); the manifest lists each distinct one once.
//
// A content that only serves to recognise an installed file and to check a recipe's source
// (never one the applier writes, nor one it deletes) may be known by the first
// kShortHashBytes of its hash (`shortHash`; the rest of `hash` is zero). Whatever is built
// from it is proven by the full hash of the new content; a file taken for it by mistake (one
// chance in 2^64) makes a delta that fails that check, and the run is rolled back.
inline constexpr size_t kShortHashBytes = 8;
struct ContentId {
  uint64_t size = 0;
  ContentDigest hash{};
  bool shortHash = false;
  // Whether a file of `fileSize` bytes hashing to `fileHash` holds this content.
  bool Matches(uint64_t fileSize, const ContentDigest& fileHash) const;
  // The size and the short hash: what no other content may share with a short one.
  std::pair<uint64_t, uint64_t> ShortKey() const { return {size, LoadLe64(hash.data())}; }
  friend bool operator==(const ContentId&, const ContentId&) = default;
  friend auto operator<=>(const ContentId&, const ContentId&) = default;
};

// A coded run of the block area. `offset` is not stored: blocks follow each other in order.
struct BlockRef {
  Codec codec = Codec::kStored;
  uint64_t storedSize = 0;
  uint64_t decodedSize = 0;
  uint64_t offset = 0;  // from the start of the patch data; filled in by the reader
  friend bool operator==(const BlockRef&, const BlockRef&) = default;
};

// A byte range of a block's decoded bytes.
struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// A stream: extents of one block, in increasing order without overlap, read one after the
// other. A stream without extents is empty and names no block.
struct StreamRef {
  uint32_t block = 0;
  std::vector<Extent> extents;
  uint64_t Size() const;
  friend bool operator==(const StreamRef&, const StreamRef&) = default;
};

struct Recipe {
  Method method = Method::kWhole;
  Transform transform = Transform::kNone;
  // Copy, delta and lz: the installed file read. Empty for a delta or lz means the entry's
  // own path.
  std::string sourcePath;
  uint32_t sourceContent = 0;      // delta, lz: index of the content the source must hold
  std::vector<StreamRef> streams;  // delta: control, diff, extra; whole: content; lz: frames
  bool ReadsSource() const { return method == Method::kDelta || method == Method::kLz; }
  friend bool operator==(const Recipe&, const Recipe&) = default;
};

struct ManifestEntry {
  Operation op = Operation::kFile;
  std::string path;
  // kFile: unknown installed content may be replaced (by a whole-content recipe).
  bool fallback = false;
  uint32_t newContent = 0;            // kFile: index into Manifest::contents
  std::vector<uint32_t> oldContents;  // contents the path holds in old builds, increasing
  std::vector<Recipe> recipes;        // kFile: in order of preference
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::vector<std::string> builds;  // [0] the new build, then the old builds it updates
  std::vector<ContentId> contents;
  std::vector<BlockRef> blocks;
  std::vector<ManifestEntry> entries;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The stored fields are the version, the sizes, the manifest's codec and the data hash; the
// offsets follow from them.
struct PatchHeader {
  uint16_t formatVersion = kPatchFormatVersion;
  uint64_t totalSize = 0;
  uint64_t manifestOffset = 0;  // the header's size
  uint64_t manifestStoredSize = 0;
  uint64_t manifestDecodedSize = 0;
  Codec manifestCodec = Codec::kStored;
  uint64_t blockAreaOffset = 0;
  uint64_t blockAreaSize = 0;
  DataHash dataHash{};  // of every byte after the header; also the patch's id
  friend bool operator==(const PatchHeader&, const PatchHeader&) = default;
};

// The data hash: the first kDataHashBytes bytes of the SHA-256 of every byte after the header.
DataHash DataHashOf(const Sha256Digest& digest);
// The patch's id as the journal keeps it, in a field of 32 bytes: the data hash, then zeros.
Sha256Digest JournalPatchId(const PatchHeader& header);

// The header's size for these sizes of the manifest and the block area.
uint32_t PatchHeaderSize(uint64_t manifestStoredSize, uint64_t manifestDecodedSize,
                         uint64_t blockAreaSize);
// `header` with its offsets and total size set from the manifest's and the block area's sizes.
PatchHeader PlacedHeader(PatchHeader header);

// Header: PatchHeaderSize bytes. The reader takes the data's first bytes (at least the header,
// at most kMaxPatchHeaderSize; fewer when the data is shorter) and checks magic, version,
// header size, header CRC, flags and the section sizes against `dataSize` (the size of the
// whole patch data).
Bytes WriteHeader(const PatchHeader& header);
Result<PatchHeader> ParseHeader(ByteView bytes, uint64_t dataSize);
// ParseHeader over the first bytes of `data`.
Result<PatchHeader> ReadHeader(ReadFile& data);

// Manifest, decoded. The reader checks every rule (operations, paths, content and block
// indices, extents inside their blocks, stream sizes against the contents, recipe methods
// and transforms, no two entries with the same path ignoring case) and fills in each
// block's offset from `header`. It does not check the data hash: CheckDataHash does.
Bytes WriteManifest(const Manifest& manifest);
// A path refused (kBadPath) is stored in `refusedPath` when it is given.
Result<Manifest> ParseManifest(ByteView decoded, const PatchHeader& header,
                               std::string* refusedPath = nullptr);

struct PatchIndex {
  PatchHeader header;
  Manifest manifest;
};

// Decodes and checks the manifest `header` places. The manifest's rules hold, but its bytes
// are not yet proven intact: call CheckDataHash before trusting what it says.
Result<Manifest> ReadManifest(ReadFile& data, const PatchHeader& header,
                              std::string* refusedPath = nullptr);
// ReadHeader, then ReadManifest.
Result<PatchIndex> ReadPatchIndex(ReadFile& data);

// Reads every byte after the header and compares their SHA-256 with the header's. `onBytes`
// (may be empty) is told how many bytes were hashed; when it returns false, kStopped.
Status CheckDataHash(ReadFile& data, const PatchHeader& header,
                     const std::function<bool(uint64_t bytes)>& onBytes);

// The manifest as it is stored: its coded bytes and their codec.
struct EncodedManifest {
  Codec codec = Codec::kStored;
  Bytes stored;
  uint64_t decodedSize = 0;
};

// Writes the patch data: header (with the data hash), the manifest, then the block area,
// which `blockArea` holds in the order and sizes the manifest's blocks give. Reads
// `blockArea` twice: once for the hash, once to copy it.
Status WritePatch(const EncodedManifest& manifest, ReadFile& blockArea, WriteFile& out,
                  PatchHeader* writtenHeader = nullptr);

std::string_view OperationName(Operation op);
std::string_view MethodName(Method method);
std::string_view CodecName(Codec codec);

}  // namespace tilv2
