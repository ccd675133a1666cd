// Extracting one member of a zip archive into the installation through a temporary.
#include "disc/archive_extract.h"

#include <cstdint>
#include <cstdio>

#include <unzip.h>

#include "disc/copy_progress.h"
#include "disc/file_copy.h"
#include "disc/path_join.h"
#include "interface/path_limits.h"

namespace {

constexpr char kTemporaryName[] = "tilv2update.tmp";
// unzLocateFile's value for comparing names with ASCII case ignored.
constexpr int kCaseInsensitive = 2;

// The one chunk buffer of the extraction loop.
char gChunkBuffer[kCopyChunkBytes];

// minizip's stock 64-bit seek narrows the offset to a long, 32 bits on Windows, so it cannot
// reach past 2 GiB; the archive is positioned with the runtime's 64-bit seek and tell instead.
long ZCALLBACK SeekArchive(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = SEEK_SET;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      whence = SEEK_SET;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      whence = SEEK_CUR;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      whence = SEEK_END;
      break;
    default:
      return -1;
  }
  // Backward moves arrive as the two's complement of their distance.
  return _fseeki64(static_cast<std::FILE*>(stream), static_cast<std::int64_t>(offset), whence) == 0
             ? 0
             : -1;
}

ZPOS64_T ZCALLBACK TellArchive(voidpf, voidpf stream) {
  return static_cast<ZPOS64_T>(_ftelli64(static_cast<std::FILE*>(stream)));
}

// Opens the archive through minizip's 64-bit interface with the stock file functions but for
// seek and tell. A null handle when it does not open.
unzFile OpenArchive(const char* archive) {
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zseek64_file = SeekArchive;
  functions.ztell64_file = TellArchive;
  return unzOpen2_64(archive, &functions);
}

// Inflates the open current member into the open temporary, reporting progress after each chunk.
// False on a read error (a corrupt stream, for one) or a short write.
bool InflateChunks(unzFile archive, std::FILE* temporary, std::uint64_t memberSize,
                   std::uint64_t& written) {
  written = 0;
  for (;;) {
    const int count = unzReadCurrentFile(archive, gChunkBuffer, kCopyChunkBytes);
    if (count < 0) return false;
    const std::size_t bytes = static_cast<std::size_t>(count);
    if (std::fwrite(gChunkBuffer, 1, bytes, temporary) < bytes) return false;
    written += bytes;
    ReportDiscProgress(ProgressPercent(written, memberSize));
    if (count == 0) return true;
  }
}

}  // namespace

bool ExtractArchiveMember(const char* archive, const char* member, const char* destinationDirectory,
                          const char* fileName) {
  // Both joined paths are formed first, so a directory too long for them touches nothing.
  char temporaryPath[kPathBytes];
  char finalPath[kPathBytes];
  if (!JoinPath(temporaryPath, sizeof temporaryPath, destinationDirectory, kTemporaryName) ||
      !JoinPath(finalPath, sizeof finalPath, destinationDirectory, fileName)) {
    return false;
  }

  // An archive that does not open gives a null handle, which unzLocateFile refuses.
  unzFile zip = OpenArchive(archive);
  if (unzLocateFile(zip, member, kCaseInsensitive) != UNZ_OK) {
    unzClose(zip);
    return false;
  }
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
      unzOpenCurrentFile(zip) != UNZ_OK) {
    unzClose(zip);  // also closes a member that was opened
    return false;
  }
  std::FILE* temporary = std::fopen(temporaryPath, "wb");
  if (temporary == nullptr) {
    unzClose(zip);
    return false;
  }

  std::uint64_t written = 0;
  bool extracted = InflateChunks(zip, temporary, info.uncompressed_size, written);
  // Closing writes out what the stream still buffers, so a full disk can show here first.
  if (std::fclose(temporary) != 0) extracted = false;
  if (extracted) {
    // The member's CRC-32 is checked only when it has been read to its recorded size: a member
    // that ends early or fails the check is corrupt and must not replace the game file.
    extracted = written == info.uncompressed_size && unzCloseCurrentFile(zip) == UNZ_OK;
  }
  unzClose(zip);
  if (!extracted) {
    DeleteFileA(temporaryPath);
    return false;
  }

  if (!ReplaceFile(temporaryPath, finalPath)) return false;
  DeleteFileA(temporaryPath);
  return true;
}
