// The patch data container: header, manifest and payloads, as docs/patch-format.md defines
// them. Every reader here has a mirror writer; the reader checks every rule of the format
// and returns kBadPatch, kChecksumMismatch or kUnsupported instead of trusting its input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "byte_io.h"
#include "file_system.h"
#include "result.h"
#include "sha256.h"

namespace tilv2 {

inline constexpr uint8_t kPatchMagic[8] = {'T', 'L', 'V', '2', 'P', 'T', 'C', 'H'};
inline constexpr uint16_t kPatchFormatVersion = 1;
inline constexpr uint32_t kPatchHeaderSize = 128;
inline constexpr uint64_t kMaxManifestSize = 16u << 20;
inline constexpr uint32_t kMaxEntryCount = 1u << 20;
// A zstd payload's frame window may not exceed this; the applier's memory rests on it.
inline constexpr int kMaxWindowLog = 23;
// The old and new sizes of all entries together: every sum the applier makes of them (free
// space, progress) then fits in 64 bits.
inline constexpr uint64_t kMaxTotalContentSize = uint64_t(1) << 62;
// A control record is three varints of at most 10 bytes, and each writes at least one byte:
// a delta's decoded control stream holds at most this many bytes per byte of new content, and
// the headroom, which holds the x86 transform's layout (at most 7 + 96 x 20 bytes).
inline constexpr uint64_t kMaxControlBytesPerNewByte = 30;
inline constexpr uint64_t kControlHeadroom = 4096;

enum class Operation : uint8_t {
  kAddFile = 1,
  kPatchFile = 2,
  kReplaceFile = 3,
  kDeleteFile = 4,
  kCreateDirectory = 5,
  kRemoveDirectory = 6,
};

enum class Codec : uint8_t { kStored = 0, kZstd = 1, kXz = 2 /* reserved */ };
enum class Transform : uint8_t { kNone = 0, kX86Branch = 1 /* reserved */ };
enum class PayloadRole : uint8_t { kContent = 1, kControl = 2, kDiff = 3, kExtra = 4 };

struct PayloadRef {
  PayloadRole role = PayloadRole::kContent;
  Codec codec = Codec::kStored;
  uint64_t offset = 0;       // from the start of the patch data
  uint64_t storedSize = 0;   // bytes in the patch data
  uint64_t decodedSize = 0;  // bytes after the codec
  Sha256Digest sha256{};     // of the stored bytes
  friend bool operator==(const PayloadRef&, const PayloadRef&) = default;
};

struct ManifestEntry {
  Operation op = Operation::kAddFile;
  std::string path;
  uint64_t oldSize = 0;
  Sha256Digest oldSha256{};
  uint64_t newSize = 0;
  Sha256Digest newSha256{};
  Transform transform = Transform::kNone;
  std::vector<PayloadRef> payloads;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::vector<ManifestEntry> entries;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct PatchHeader {
  uint16_t formatVersion = kPatchFormatVersion;
  uint64_t totalSize = 0;
  uint64_t manifestOffset = kPatchHeaderSize;
  uint64_t manifestSize = 0;
  Sha256Digest manifestSha256{};
  uint64_t payloadAreaOffset = 0;
  uint64_t payloadAreaSize = 0;
  friend bool operator==(const PatchHeader&, const PatchHeader&) = default;
};

// Header: exactly kPatchHeaderSize bytes. The reader checks magic, version, size fields
// against `dataSize` (the size of the whole patch data) and the header CRC.
Bytes WriteHeader(const PatchHeader& header);
Result<PatchHeader> ParseHeader(ByteView bytes, uint64_t dataSize);

// Manifest: the reader checks every entry (operation, path, the fields each operation
// allows, payload roles, codecs, placement of payloads inside the payload area, no two
// entries with the same path ignoring case). It does not check the manifest hash: that is
// ReadPatchIndex's job.
Bytes WriteManifest(const Manifest& manifest);
Result<Manifest> ParseManifest(ByteView bytes, const PatchHeader& header);

struct PatchIndex {
  PatchHeader header;
  Manifest manifest;
};

// Reads header and manifest from the patch data and checks both, including the manifest's
// SHA-256. Payload hashes are checked separately (VerifyPayloads), as that reads everything.
Result<PatchIndex> ReadPatchIndex(ReadFile& data);

// Reads every payload and compares its SHA-256 with the manifest. `onBytes` (may be empty)
// is told how many bytes were hashed, for progress; when it returns false, kStopped.
Status VerifyPayloads(ReadFile& data, const Manifest& manifest,
                      const std::function<bool(uint64_t bytes)>& onBytes);

// Writes a whole patch: assigns payload offsets in manifest order, then writes header,
// manifest and the payload bytes. `payloadBytes[i][j]` is payload j of entry i.
Status WritePatch(Manifest manifest, const std::vector<std::vector<ByteView>>& payloadBytes,
                  WriteFile& out, PatchHeader* writtenHeader = nullptr);

std::string_view OperationName(Operation op);

}  // namespace tilv2
