// Unpacks the patch library from the updater's resources into a temporary file, loads it by its
// full path, calls its entry point and removes it again.
#include "patch/patch_loader.h"

#include <cstdint>
#include <cstring>

#include "resource_ids.h"

namespace {

constexpr DWORD kPathBufferBytes = 260;
constexpr char kSwitchAndQuote[] = "/z \"";
constexpr char kQuoteAndBlank[] = "\" ";
constexpr std::size_t kLengthWordBytes = 4;

// Assembles /z "<module path>" <arguments> into the line; false when it would not fit, in which
// case the line is not to be used.
bool BuildCommandLine(HMODULE module, const char* arguments, char (&line)[kPatchCommandLineBytes]) {
  char path[kPathBufferBytes];
  DWORD pathLength = GetModuleFileNameA(module, path, kPathBufferBytes);
  // 0 is a failure (the path is then empty); a cut name may come back unterminated.
  if (pathLength >= kPathBufferBytes) pathLength = kPathBufferBytes - 1;
  path[pathLength] = '\0';

  const std::size_t fixedLength =
      sizeof kSwitchAndQuote - 1 + pathLength + sizeof kQuoteAndBlank - 1;
  const std::size_t room = sizeof line - 1 - fixedLength;  // fixedLength <= 265 < 519
  const std::size_t argumentsLength = strnlen(arguments, room + 1);
  if (argumentsLength > room) return false;

  char* end = line;
  const auto append = [&end](const char* text, std::size_t length) {
    std::memcpy(end, text, length);
    end += length;
  };
  append(kSwitchAndQuote, sizeof kSwitchAndQuote - 1);
  append(path, pathLength);
  append(kQuoteAndBlank, sizeof kQuoteAndBlank - 1);
  append(arguments, argumentsLength);
  *end = '\0';
  return true;
}

// A drive path (X:\...) or a UNC path (\\server\...): never searched for along any path list.
bool IsFullPath(const char* path) {
  const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && path[2] == '\\';
  const bool unc = path[0] == '\\' && path[1] == '\\';
  return drive || unc;
}

std::uint32_t ReadLittleEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Deletes the temporary file and reports the failure to load.
int FailAndDelete(const char* tempName) {
  DeleteFileA(tempName);
  return kPatchLoadFailed;
}

}  // namespace

bool FileHoldsExactly(HANDLE file, const unsigned char* expected, std::uint32_t length) {
  unsigned char chunk[4096];
  std::uint32_t compared = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) return false;
    if (got == 0) return compared == length;
    if (got > length - compared) return false;
    if (std::memcmp(chunk, expected + compared, got) != 0) return false;
    compared += got;
  }
}

int ApplyPatch(const char* arguments, PatchCallbackFunction callback, int flag) {
  return ApplyPatchFrom(GetModuleHandleA(nullptr), arguments, callback, flag);
}

int ApplyPatchFrom(HMODULE module, const char* arguments, PatchCallbackFunction callback,
                   int flag) {
  char commandLine[kPatchCommandLineBytes];
  if (!BuildCommandLine(module, arguments, commandLine)) return kPatchLoadFailed;

  // The directory, then the name that GetTempFileNameA created there, in one buffer.
  char tempName[kPathBufferBytes] = "";
  const DWORD directoryLength = GetTempPathA(kPathBufferBytes, tempName);
  if (directoryLength == 0 || directoryLength >= kPathBufferBytes) return kPatchLoadFailed;
  if (GetTempFileNameA(tempName, "pdl", 0, tempName) == 0) return kPatchLoadFailed;
  if (!IsFullPath(tempName)) return FailAndDelete(tempName);

  HRSRC info = FindResourceA(module, MAKEINTRESOURCEA(kPatchLibraryName),
                             MAKEINTRESOURCEA(kPatchLibraryType));
  HGLOBAL resource = info != nullptr ? LoadResource(module, info) : nullptr;
  const auto* data =
      resource != nullptr ? static_cast<const unsigned char*>(LockResource(resource)) : nullptr;
  if (data == nullptr) return kPatchLoadFailed;  // the empty temporary file stays
  const DWORD resourceSize = SizeofResource(module, info);

  HANDLE file = CreateFileA(tempName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailAndDelete(tempName);
  // A length word that claims more than the resource holds is not believed: nothing is written.
  const bool lengthFits = resourceSize >= kLengthWordBytes &&
                          ReadLittleEndian32(data) <= resourceSize - kLengthWordBytes;
  const std::uint32_t length = lengthFits ? ReadLittleEndian32(data) : 0;
  const unsigned char* library = data + kLengthWordBytes;
  DWORD written = 0;
  const bool complete =
      lengthFits && WriteFile(file, library, length, &written, nullptr) && written == length;
  CloseHandle(file);
  if (!complete) {
    FreeResource(resource);
    return FailAndDelete(tempName);
  }

  // From here until the library is loaded the file is open with read sharing only: no one can
  // open it for writing, delete it or rename it. (The write handle cannot be the one kept open:
  // the system loader shares a file only for reading and deleting, so LoadLibraryA fails while
  // a handle with write access is open.) Reading the file back proves that what is loaded is
  // what was written; a file replaced between closing and reopening fails the check.
  HANDLE lock = CreateFileA(tempName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool intact = lock != INVALID_HANDLE_VALUE && FileHoldsExactly(lock, library, length);
  FreeResource(resource);
  HMODULE loaded = intact ? LoadLibraryA(tempName) : nullptr;
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
  if (loaded == nullptr) return FailAndDelete(tempName);

  const FARPROC export1 = GetProcAddress(loaded, MAKEINTRESOURCEA(kPatchApplyOrdinal));
  if (export1 == nullptr) {
    FreeLibrary(loaded);
    return FailAndDelete(tempName);
  }
  // FARPROC is the generic export type; the export's real type is fixed by the interface.
  const auto entry = reinterpret_cast<PatchApply32Function>(reinterpret_cast<void (*)()>(export1));
  const int result = entry(commandLine, callback, flag);

  // A loaded library's file cannot be deleted: unload first.
  FreeLibrary(loaded);
  DeleteFileA(tempName);
  return result;
}
