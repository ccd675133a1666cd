// Copying a file from the disc into the installation through a temporary beside the destination.
#include "disc/file_copy.h"

#include <cstdint>
#include <cstdio>

#include "disc/copy_progress.h"
#include "disc/path_join.h"
#include "disc/stream_size.h"
#include "interface/path_limits.h"

namespace {

constexpr char kTemporarySuffix[] = ".tmp";

// The one transfer buffer of the copy loop.
char gTransferBuffer[kCopyChunkBytes];

// Copies source into the open temporary in chunks, reporting progress after each. False when a
// read fails before the end of the source or a write falls short (a full disk, for one).
bool CopyChunks(std::FILE* source, std::FILE* temporary) {
  const std::int64_t size = StreamSize(source);
  if (size < 0) return false;
  std::uint64_t copied = 0;
  for (;;) {
    const std::size_t count = std::fread(gTransferBuffer, 1, kCopyChunkBytes, source);
    // A short count is either the end of the source or a read error; only the end goes on.
    if (std::ferror(source)) return false;
    if (std::fwrite(gTransferBuffer, 1, count, temporary) < count) return false;
    copied += count;
    ReportDiscProgress(ProgressPercent(copied, static_cast<std::uint64_t>(size)));
    if (count == 0) return true;
  }
}

}  // namespace

bool CopyThroughTemporary(const char* source, const char* destination) {
  char temporaryPath[kPathBytes];
  if (!JoinPath(temporaryPath, sizeof temporaryPath, destination, kTemporarySuffix)) return false;
  std::FILE* temporary = std::fopen(temporaryPath, "wb");
  if (temporary == nullptr) return false;
  std::FILE* input = std::fopen(source, "rb");
  if (input == nullptr) {
    std::fclose(temporary);
    DeleteFileA(temporaryPath);
    return false;
  }
  bool copied = CopyChunks(input, temporary);
  std::fclose(input);
  // Closing writes out what the stream still buffers, so a full disk can show here first.
  if (std::fclose(temporary) != 0) copied = false;
  if (!copied) {
    DeleteFileA(temporaryPath);
    return false;
  }
  if (!ReplaceFile(temporaryPath, destination)) return false;
  DeleteFileA(temporaryPath);
  return true;
}

bool ReplaceFile(const char* source, const char* destination) {
  // Clears a read-only or hidden attribute that would stop the overwrite; fails harmlessly
  // when the destination does not exist yet.
  SetFileAttributesA(destination, FILE_ATTRIBUTE_NORMAL);
  ReportDiscProgress(100);
  return CopyFileA(source, destination, FALSE) != 0;
}
