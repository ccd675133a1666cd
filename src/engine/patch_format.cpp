// Reader and writer of the patch container (header, manifest, payload placement).
#include "patch_format.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "crc32.h"
#include "relative_path.h"

namespace tilv2 {
namespace {

// Serializes a patch to bytes and parses it back, refusing input that departs from the layout.
// Reading goes from the outside in: ReadPatchIndex has the header checked first, uses its sizes to
// fetch the manifest, and parses the manifest after its SHA-256 matches. Payload contents are not
// read on that path; VerifyPayloads hashes them later from the offsets in the parsed manifest.
// Writing goes the other way, because each layer holds hashes or sizes of the next: WritePatch
// settles the payload fields, then the manifest bytes, then the header, and only then starts
// output.
constexpr size_t kHeaderCrcOffset = kPatchHeaderSize - 4;
constexpr size_t kPayloadDescriptorSize = 64;
// VerifyPayloads holds one buffer of this size however large a payload is, and it is also the
// largest step reported to its progress callback.
constexpr size_t kHashReadChunk = 256 * 1024;

bool IsZero(const Sha256Digest& digest) {
  return std::all_of(digest.begin(), digest.end(), [](uint8_t b) { return b == 0; });
}

// Table of what each operation carries, used by CheckEntry. Operations are cast from raw manifest
// bytes, so a value outside the enum can arrive here; it matches no case, leaves the outputs
// untouched and gives false.
bool HasFileFields(Operation op, bool& hasOld, bool& hasNew, size_t& payloadCount) {
  switch (op) {
    case Operation::kAddFile:
      hasOld = false, hasNew = true, payloadCount = 1;
      return true;
    case Operation::kPatchFile:
      hasOld = true, hasNew = true, payloadCount = 3;
      return true;
    case Operation::kReplaceFile:
      hasOld = true, hasNew = true, payloadCount = 1;
      return true;
    case Operation::kDeleteFile:
      hasOld = true, hasNew = false, payloadCount = 0;
      return true;
    case Operation::kCreateDirectory:
    case Operation::kRemoveDirectory:
      hasOld = false, hasNew = false, payloadCount = 0;
      return true;
  }
  return false;
}

// The checks of one entry that need nothing but the entry.
Status CheckEntry(const ManifestEntry& entry) {
  bool hasOld = false, hasNew = false;
  size_t payloadCount = 0;
  if (!HasFileFields(entry.op, hasOld, hasNew, payloadCount)) return Status::kBadPatch;
  if (ValidateRelativePath(entry.path) != Status::kOk) return Status::kBadPath;
  // Fields an operation has no use for must be zero, not merely ignored. An add with a nonzero old
  // size is refused, and a directory entry must have both sizes and both hashes zero.
  if (!hasOld && (entry.oldSize != 0 || !IsZero(entry.oldSha256))) return Status::kBadPatch;
  if (!hasNew && (entry.newSize != 0 || !IsZero(entry.newSha256))) return Status::kBadPatch;
  // The exact count is what makes the fixed indices 0 to 2 below valid for a patch entry.
  if (entry.payloads.size() != payloadCount) return Status::kBadPatch;
  if (entry.transform != Transform::kNone &&
      !(entry.op == Operation::kPatchFile && entry.transform == Transform::kX86Branch)) {
    return Status::kBadPatch;  // the x86 transform is defined for deltas only
  }
  static constexpr PayloadRole kDeltaRoles[3] = {PayloadRole::kControl, PayloadRole::kDiff,
                                                 PayloadRole::kExtra};
  // Roles are tied to position: a patch entry lists control, diff and extra in that order, and the
  // other operations with a payload have a single content payload.
  for (size_t i = 0; i < entry.payloads.size(); ++i) {
    const PayloadRef& payload = entry.payloads[i];
    const PayloadRole expected =
        entry.op == Operation::kPatchFile ? kDeltaRoles[i] : PayloadRole::kContent;
    if (payload.role != expected) return Status::kBadPatch;
    switch (payload.codec) {
      case Codec::kStored:
        if (payload.storedSize != payload.decodedSize) return Status::kBadPatch;
        break;
      case Codec::kZstd:
        if (payload.decodedSize == 0) return Status::kBadPatch;  // empty content is stored
        break;
      case Codec::kXz:
        if (payload.decodedSize == 0) return Status::kBadPatch;  // empty content is stored
        break;
      // A codec byte outside the enum is reported as unsupported, unlike the broken rules around
      // it, which give kBadPatch.
      default:
        return Status::kUnsupported;
    }
    // For an empty new file this forces decodedSize 0, which the codec rules above accept only as
    // kStored with storedSize 0.
    if (payload.role == PayloadRole::kContent && payload.decodedSize != entry.newSize) {
      return Status::kBadPatch;
    }
  }
  if (entry.op == Operation::kPatchFile) {
    // Every output byte comes from the diff or the extra stream.
    const uint64_t diff = entry.payloads[1].decodedSize, extra = entry.payloads[2].decodedSize;
    // The subtraction comes before the sum so that diff + extra cannot wrap around to a matching
    // value. With newSize 100 and diff 70, extra must be 30: 31 fails the second test and 29 the
    // third.
    if (diff > entry.newSize || extra > entry.newSize - diff || diff + extra != entry.newSize) {
      return Status::kBadPatch;
    }
    // Every control record writes output, so the control stream is bounded by the output.
    const uint64_t control = entry.payloads[0].decodedSize;
    // The division first makes sure the product below fits in 64 bits; for a larger newSize the
    // bound is not applied. With newSize 100 the control stream may decode to at most 100 * 30 +
    // 4096 = 7096 bytes.
    if (entry.newSize <= (UINT64_MAX - kControlHeadroom) / kMaxControlBytesPerNewByte &&
        control > entry.newSize * kMaxControlBytesPerNewByte + kControlHeadroom) {
      return Status::kBadPatch;
    }
  }
  return Status::kOk;
}

}  // namespace

Bytes WriteHeader(const PatchHeader& header) {
  Bytes out;
  ByteWriter writer(out);
  writer.WriteBytes(kPatchMagic);
  writer.WriteU16(header.formatVersion);
  writer.WriteU16(uint16_t(kPatchHeaderSize));
  writer.WriteU32(0);  // flags
  writer.WriteU64(header.totalSize);
  writer.WriteU64(header.manifestOffset);
  writer.WriteU64(header.manifestSize);
  writer.WriteBytes(header.manifestSha256);
  writer.WriteU64(header.payloadAreaOffset);
  writer.WriteU64(header.payloadAreaSize);
  // The fields above take 88 bytes, so this adds 36 zero bytes up to offset 124. The CRC then
  // lands in the last four bytes and covers everything before it, padding included.
  out.resize(kHeaderCrcOffset, 0);  // reserved bytes
  writer.WriteU32(Crc32(ByteView(out.data(), kHeaderCrcOffset)));
  return out;
}

Result<PatchHeader> ParseHeader(ByteView bytes, uint64_t dataSize) {
  if (bytes.size() != kPatchHeaderSize) return Status::kBadPatch;
  if (std::memcmp(bytes.data(), kPatchMagic, sizeof(kPatchMagic)) != 0) return Status::kBadPatch;
  // Checked before any field is interpreted, so a damaged version or size shows up as a checksum
  // mismatch and not as an unsupported format.
  if (LoadLe32(&bytes[kHeaderCrcOffset]) != Crc32(bytes.first(kHeaderCrcOffset))) {
    return Status::kChecksumMismatch;
  }
  ByteReader reader(bytes.subspan(sizeof(kPatchMagic)));
  PatchHeader header;
  uint16_t headerSize = 0;
  uint32_t flags = 0;
  if (!reader.ReadU16(header.formatVersion) || !reader.ReadU16(headerSize) ||
      !reader.ReadU32(flags) || !reader.ReadU64(header.totalSize) ||
      !reader.ReadU64(header.manifestOffset) || !reader.ReadU64(header.manifestSize) ||
      !reader.ReadInto(header.manifestSha256) || !reader.ReadU64(header.payloadAreaOffset) ||
      !reader.ReadU64(header.payloadAreaSize)) {
    return Status::kBadPatch;
  }
  // Version, header size and flags are judged before the reserved bytes and the layout, so an
  // intact header of another version gives kUnsupported rather than kBadPatch.
  if (header.formatVersion != kPatchFormatVersion) return Status::kUnsupported;
  if (headerSize != kPatchHeaderSize || flags != 0) return Status::kUnsupported;
  ByteView reserved;
  // The last 4 bytes left in the reader are the CRC, already checked; the ones before them must be
  // zero.
  if (!reader.ReadBytes(reader.Remaining() - 4, reserved) ||
      !std::all_of(reserved.begin(), reserved.end(), [](uint8_t b) { return b == 0; })) {
    return Status::kBadPatch;
  }
  // The sections follow each other without gaps and end exactly at the end of the data.
  if (header.totalSize != dataSize || header.manifestOffset != kPatchHeaderSize ||
      header.manifestSize > kMaxManifestSize ||
      header.payloadAreaOffset != header.manifestOffset + header.manifestSize ||
      header.payloadAreaOffset > dataSize ||
      header.payloadAreaSize != dataSize - header.payloadAreaOffset) {
    return Status::kBadPatch;
  }
  // Later code relies on these bounds: the manifest size is capped before it is added to the
  // offset, so the sum cannot wrap. For 1000 bytes of data and a 200-byte manifest, the payload
  // area must start at 328 and hold 672 bytes.
  return header;
}

// An entry takes 85 bytes plus its path plus 64 per payload, after a 4-byte count. Field order and
// widths must stay in step with ParseManifest.
Bytes WriteManifest(const Manifest& manifest) {
  Bytes out;
  ByteWriter writer(out);
  writer.WriteU32(uint32_t(manifest.entries.size()));
  for (const ManifestEntry& entry : manifest.entries) {
    writer.WriteU8(uint8_t(entry.op));
    writer.WriteU8(uint8_t(entry.transform));
    writer.WriteU16(uint16_t(entry.path.size()));
    writer.WriteText(entry.path);
    writer.WriteU64(entry.oldSize);
    writer.WriteBytes(entry.oldSha256);
    writer.WriteU64(entry.newSize);
    writer.WriteBytes(entry.newSha256);
    writer.WriteU8(uint8_t(entry.payloads.size()));
    for (const PayloadRef& payload : entry.payloads) {
      writer.WriteU8(uint8_t(payload.role));
      writer.WriteU8(uint8_t(payload.codec));
      writer.WriteU16(0);
      writer.WriteU32(0);
      writer.WriteU64(payload.offset);
      writer.WriteU64(payload.storedSize);
      writer.WriteU64(payload.decodedSize);
      writer.WriteBytes(payload.sha256);
    }
  }
  return out;
}

Result<Manifest> ParseManifest(ByteView bytes, const PatchHeader& header) {
  ByteReader reader(bytes);
  uint32_t count = 0;
  if (!reader.ReadU32(count)) return Status::kBadPatch;
  if (count > kMaxEntryCount) return Status::kBadPatch;
  Manifest manifest;
  // The count is still unproven, so the reservation is also limited by the bytes present: a count
  // of 1000000 with 1600 bytes left reserves 100 entries. An entry needs more than 16 bytes, so a
  // valid manifest still gets enough room.
  manifest.entries.reserve(std::min<size_t>(count, reader.Remaining() / 16));
  std::unordered_set<std::string> seenPaths;
  const uint64_t areaBegin = header.payloadAreaOffset;
  const uint64_t areaEnd = header.payloadAreaOffset + header.payloadAreaSize;
  uint64_t nextFree = areaBegin;  // payloads are placed in order without overlap
  uint64_t contentSize = 0;       // the old and new sizes of the entries so far
  for (uint32_t i = 0; i < count; ++i) {
    ManifestEntry entry;
    uint8_t op = 0, transform = 0, payloadCount = 0;
    uint16_t pathLength = 0;
    ByteView path;
    if (!reader.ReadU8(op) || !reader.ReadU8(transform) || !reader.ReadU16(pathLength) ||
        !reader.ReadBytes(pathLength, path) || !reader.ReadU64(entry.oldSize) ||
        !reader.ReadInto(entry.oldSha256) || !reader.ReadU64(entry.newSize) ||
        !reader.ReadInto(entry.newSha256) || !reader.ReadU8(payloadCount)) {
      return Status::kBadPatch;
    }
    // The casts accept any byte value; CheckEntry rejects unknown operations and transforms once
    // the whole entry is read.
    entry.op = Operation(op);
    entry.transform = Transform(transform);
    entry.path.assign(path.begin(), path.end());
    for (uint8_t k = 0; k < payloadCount; ++k) {
      PayloadRef payload;
      uint8_t role = 0, codec = 0;
      uint16_t reserved16 = 0;
      uint32_t reserved32 = 0;
      if (!reader.ReadU8(role) || !reader.ReadU8(codec) || !reader.ReadU16(reserved16) ||
          !reader.ReadU32(reserved32) || !reader.ReadU64(payload.offset) ||
          !reader.ReadU64(payload.storedSize) || !reader.ReadU64(payload.decodedSize) ||
          !reader.ReadInto(payload.sha256)) {
        return Status::kBadPatch;
      }
      if (reserved16 != 0 || reserved32 != 0) return Status::kBadPatch;
      payload.role = PayloadRole(role);
      payload.codec = Codec(codec);
      // The equality test must come first: nextFree never passes areaEnd, so the subtraction
      // cannot wrap. In an area from 328 to 1000, a first payload of 100 bytes moves nextFree to
      // 428, and the next may store at most 572.
      if (payload.offset != nextFree || payload.storedSize > areaEnd - payload.offset) {
        return Status::kBadPatch;
      }
      nextFree = payload.offset + payload.storedSize;
      entry.payloads.push_back(payload);
    }
    if (Status status = CheckEntry(entry); status != Status::kOk) return status;
    if (!AddChecked(contentSize, entry.oldSize, contentSize) ||
        !AddChecked(contentSize, entry.newSize, contentSize) ||
        contentSize > kMaxTotalContentSize) {
      return Status::kBadPatch;
    }
    // The set spans all operations, so deleting a path and adding it again in another case within
    // one manifest is refused too.
    if (!seenPaths.insert(FoldCase(entry.path)).second) return Status::kBadPatch;
    manifest.entries.push_back(std::move(entry));
  }
  // Neither leftover manifest bytes nor payload bytes that no entry claims are accepted. With zero
  // entries the payload area must therefore be empty.
  if (!reader.AtEnd() || nextFree != areaEnd) return Status::kBadPatch;
  return manifest;
}

Result<PatchIndex> ReadPatchIndex(ReadFile& data) {
  const uint64_t dataSize = data.Size();
  if (dataSize < kPatchHeaderSize) return Status::kBadPatch;
  Bytes headerBytes(kPatchHeaderSize);
  if (Status status = data.ReadAt(0, headerBytes); status != Status::kOk) return status;
  Result<PatchHeader> header = ParseHeader(headerBytes, dataSize);
  if (!header.ok()) return header.status();
  // ParseHeader has capped this size at kMaxManifestSize and placed the range inside the data, so
  // the allocation is bounded.
  Bytes manifestBytes(size_t(header->manifestSize));
  if (Status status = data.ReadAt(header->manifestOffset, manifestBytes); status != Status::kOk) {
    return status;
  }
  if (Sha256::Of(manifestBytes) != header->manifestSha256) return Status::kChecksumMismatch;
  Result<Manifest> manifest = ParseManifest(manifestBytes, *header);
  if (!manifest.ok()) return manifest.status();
  return PatchIndex{*header, std::move(*manifest)};
}

Status VerifyPayloads(ReadFile& data, const Manifest& manifest,
                      const std::function<bool(uint64_t bytes)>& onBytes) {
  Bytes buffer(kHashReadChunk);
  for (const ManifestEntry& entry : manifest.entries) {
    for (const PayloadRef& payload : entry.payloads) {
      Sha256 hash;
      // A payload of 600 KiB is read as 256, 256 and 88 KiB. An empty one skips the loop and the
      // callback, but its hash is still compared.
      for (uint64_t done = 0; done < payload.storedSize;) {
        const size_t take = size_t(std::min<uint64_t>(buffer.size(), payload.storedSize - done));
        std::span<uint8_t> chunk(buffer.data(), take);
        if (Status status = data.ReadAt(payload.offset + done, chunk); status != Status::kOk) {
          return status;
        }
        hash.Update(chunk);
        done += take;
        // A stop wins over the comparison below, even when it comes on a payload's last chunk.
        if (onBytes && !onBytes(take)) return Status::kStopped;
      }
      if (hash.Finish() != payload.sha256) return Status::kChecksumMismatch;
    }
  }
  return Status::kOk;
}

Status WritePatch(Manifest manifest, const std::vector<std::vector<ByteView>>& payloadBytes,
                  WriteFile& out, PatchHeader* writtenHeader) {
  if (payloadBytes.size() != manifest.entries.size()) return Status::kBadArgument;
  // Descriptor sizes are fixed, so the manifest's size does not depend on the offsets.
  const uint64_t manifestSize = WriteManifest(manifest).size();
  if (manifestSize > kMaxManifestSize || manifest.entries.size() > kMaxEntryCount) {
    return Status::kUnsupported;  // a reader would refuse it
  }
  PatchHeader header;
  header.manifestOffset = kPatchHeaderSize;
  header.manifestSize = manifestSize;
  header.payloadAreaOffset = kPatchHeaderSize + manifestSize;
  uint64_t offset = header.payloadAreaOffset;
  for (size_t i = 0; i < manifest.entries.size(); ++i) {
    ManifestEntry& entry = manifest.entries[i];
    if (payloadBytes[i].size() != entry.payloads.size()) return Status::kBadArgument;
    for (size_t k = 0; k < entry.payloads.size(); ++k) {
      PayloadRef& payload = entry.payloads[k];
      // Offset, stored size and hash are overwritten in the local copy of the manifest; role,
      // codec and decoded size are written as the caller set them.
      payload.offset = offset;
      payload.storedSize = payloadBytes[i][k].size();
      payload.sha256 = Sha256::Of(payloadBytes[i][k]);
      offset += payload.storedSize;
    }
  }
  header.payloadAreaSize = offset - header.payloadAreaOffset;
  header.totalSize = offset;
  // Must follow the loop above, since the bytes now include the final offsets and payload hashes,
  // and the header needs their hash.
  const Bytes manifestBytes = WriteManifest(manifest);
  header.manifestSha256 = Sha256::Of(manifestBytes);
  const Bytes headerBytes = WriteHeader(header);
  // Output starts here, after the argument checks, so a refused call writes nothing. A failed
  // write returns at once, leaves what was already written in `out`, and does not set
  // writtenHeader.
  if (Status status = out.Write(headerBytes); status != Status::kOk) return status;
  if (Status status = out.Write(manifestBytes); status != Status::kOk) return status;
  // Same nesting as the loop that assigned the offsets; a different order would put bytes where
  // the manifest does not expect them. The views must stay valid and unchanged from hashing until
  // here.
  for (const std::vector<ByteView>& entryPayloads : payloadBytes) {
    for (ByteView bytes : entryPayloads) {
      if (Status status = out.Write(bytes); status != Status::kOk) return status;
    }
  }
  if (writtenHeader) *writtenHeader = header;
  return Status::kOk;
}

std::string_view OperationName(Operation op) {
  switch (op) {
    case Operation::kAddFile:
      return "add";
    case Operation::kPatchFile:
      return "patch";
    case Operation::kReplaceFile:
      return "replace";
    case Operation::kDeleteFile:
      return "delete";
    case Operation::kCreateDirectory:
      return "mkdir";
    case Operation::kRemoveDirectory:
      return "rmdir";
  }
  // Reached for values outside the enum. All results are string literals, so the returned view
  // does not expire.
  return "unknown";
}

}  // namespace tilv2
